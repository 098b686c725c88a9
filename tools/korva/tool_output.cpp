#include "tools/korva/tool_output.hpp"

#include <cstdio>

namespace korva {

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string terminal_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = utf8_lossy(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    // U+200B..U+200F, U+202A..U+202E and U+2066..U+2069: zero-width and
    // direction marks, in UTF-8 E2 80 8B..8F, E2 80 AA..AE, E2 81 A6..A9.
    if (b == 0xE2 && i + 2 < valid.size()) {
      const auto b1 = static_cast<unsigned char>(valid[i + 1]);
      const auto b2 = static_cast<unsigned char>(valid[i + 2]);
      const bool hidden = (b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) ||
                          (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
      if (hidden) {
        const unsigned code = 0x2000u + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu);
        out += "\\u{";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
        out += "}";
        i += 2;
        continue;
      }
    }
    out += valid[i];
  }
  return out;
}

int print_failure(std::string_view message) {
  std::fflush(stdout);
  const std::string text = "korva: " + std::string(message) + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}

void print_json(const Json& value) { print_line(canonical_json(value)); }

bool read_flags(std::span<const std::string_view> args, std::span<const std::string_view> allowed,
                std::span<bool> seen) {
  for (std::string_view arg : args) {
    bool known = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (arg != allowed[i]) continue;
      if (seen[i]) return false;
      seen[i] = true;
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace korva
