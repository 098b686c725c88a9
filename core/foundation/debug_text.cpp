/*
 * Repairs the bytes to valid UTF-8 first, then walks them once, escaping quotes, backslashes and
 * control characters and copying the rest byte by byte, so longer characters pass through
 * unchanged.
 */
#include "core/foundation/debug_text.hpp"

#include "core/foundation/json.hpp"

namespace korva {

void append_debug_quoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string text = utf8_lossy(raw);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      // U+0085, for example, is stored as C2 85: the second byte equals the code point, and ++i
      // consumes it so it isn't copied as well.
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\u{";
    if (code >= 0x10) out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xf]);
    out.push_back('}');
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace korva
