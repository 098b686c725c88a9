/*
 * Turns text into a form where characters that would not show are visible, and cuts long lines
 * down to their two ends. A line passes through printable_text, then mark_long_blank_runs, and
 * shape_head_line measures the result in code points, so the marks put in by the first two steps
 * count towards its limit. No state is kept between calls.
 */
#include "core/action/run_file_check.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

// The macro does not check its input, so c must be a valid code point; four bytes hold the longest
// encoding.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The code points of valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::string printable_text(std::string_view text) {
  const std::string clean = utf8_lossy(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(clean.data());
  // U8_NEXT indexes with 32-bit integers, so bytes past INT32_MAX are left out of the result.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(clean.size(), INT32_MAX));
  std::string out;
  out.reserve(clean.size());
  for (std::int32_t i = 0; i < length;) {
    // Printable ASCII is copied as it stands, a stretch at a time: most
    // text is made of it, and a command can be megabytes long.
    std::int32_t plain = i;
    while (plain < length && s[plain] >= 0x20 && s[plain] < 0x7F) ++plain;
    if (plain > i) {
      out.append(clean.data() + i, static_cast<std::size_t>(plain - i));
      i = plain;
      // Going back to the loop test matters: the stretch may have ended at length, where U8_NEXT
      // must not read.
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 32) {
      // Maps a control character to its visible picture: escape, 0x1B, becomes U+241B.
      append_utf8(out, 0x2400 + c);
    } else if (c == 127) {
      append_utf8(out, 0x2421);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x61C || (c >= 0x200B && c <= 0x200F) ||
               (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
               (c >= 0xE000 && c <= 0xF8FF)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string hex;
      // Pads to at least four digits, so 0xAD gives "<U+00AD>".
      for (UChar32 v = c; v > 0 || hex.size() < 4; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
      out += "<U+";
      out += hex;
      out += '>';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string mark_long_blank_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ' ' && text[i] != '\t') {
      const std::size_t blank = std::min(text.find_first_of(" \t", i), text.size());
      out.append(text.substr(i, blank - i));
      i = blank;
      continue;
    }
    // A run is consumed whole, so the byte before it is never a blank.
    const bool line_start = i == 0 || text[i - 1] == '\n';
    std::size_t end = i;
    bool spaces = false;
    bool tabs = false;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
      (text[end] == ' ' ? spaces : tabs) = true;
      ++end;
    }
    const std::size_t length = end - i;
    // Indentation stays as it is up to 32 blanks, other runs up to 3; four spaces between words
    // become "␠×4".
    if (length > (line_start ? 32u : 3u)) {
      out += spaces && tabs ? "\u2420\u21E5" : spaces ? "\u2420" : "\u21E5";
      out += "\u00D7";
      out += std::to_string(length);
    } else {
      out.append(text.substr(i, length));
    }
    i = end;
  }
  return out;
}

std::pair<std::string, std::uint64_t> shape_head_line(std::string_view line) {
  std::string shaped = mark_long_blank_runs(printable_text(line));
  const std::vector<UChar32> chars = code_points(shaped);
  if (chars.size() <= 500) return {std::move(shaped), 0};
  std::string out;
  for (std::size_t i = 0; i < 240; ++i) append_utf8(out, chars[i]);
  // Private-use characters in the input were already spelled out as "<U+...>", so this one can
  // only mark the cut.
  append_utf8(out, 0xE000);
  for (std::size_t i = chars.size() - 240; i < chars.size(); ++i) append_utf8(out, chars[i]);
  // With 600 code points, 240 stay at each end and 120 are reported as left out.
  return {std::move(out), chars.size() - 480};
}

}  // namespace korva
