/*
 * Decodes and encodes single UTF-8 characters. utf8_span alone decides what is well formed, and
 * utf8_front relies on that verdict, so its bit arithmetic runs only on checked bytes. append_utf8
 * goes the other way and does not validate its argument.
 */
#include "core/foundation/utf8.hpp"

namespace korva {

Utf8Span utf8_span(std::string_view text) {
  if (text.empty()) return {false, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {true, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3;
    hi = 0x9F;  // U+D800..U+DFFF are surrogates, not characters
  } else if (b0 == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1};  // a continuation byte, C0, C1 or F5..FF cannot begin anything
  }
  // The lead narrows only the second byte's range, so that byte is tested apart from the rest; E0
  // 80 fails here because lo is A0, leaving a subpart of one byte.
  if (n < 2 || p[1] < lo || p[1] > hi) return {false, 1};
  for (std::size_t i = 2; i < need; ++i) {
    // The i bytes before this one were accepted, so i is the subpart's length: F1 80 80 41 stops
    // at i = 3.
    if (i >= n || p[i] < 0x80 || p[i] > 0xBF) return {false, i};
  }
  return {true, need};
}

std::pair<std::size_t, char32_t> utf8_front(std::string_view text) {
  if (text.empty()) return {0, 0};
  const Utf8Span span = utf8_span(text);
  if (!span.well_formed) return {0, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Indexed by sequence length, this strips the length marker from the lead: E2 82 AC gives 2,
  // then 0x82, then 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & kLeadBits[span.length];
  for (std::size_t i = 1; i < span.length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return {span.length, value};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace korva
