#pragma once
// One reader of UTF-8 characters for every place that walks text character
// by character, so that all of them agree on what a well-formed sequence is.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

// The length of the well-formed UTF-8 sequence at the front of the text and
// the character it encodes; length 0 when the first byte does not start one
// (overlong forms, surrogates and values past U+10FFFF are not well formed),
// and for empty text.
std::pair<std::size_t, char32_t> utf8_front(std::string_view text);

// The sequence at the front of the text: whether it is well-formed
// UTF-8, and its length, or else the length of its maximal ill-formed
// subpart (the longest prefix that could still have begun a well-formed
// sequence, and at least one byte). Replacing each such subpart by one
// U+FFFD is the Unicode recommendation, which the common lossy decoders
// follow, so a cleaned text is the same wherever it was cleaned. Empty
// text has no sequence: not well formed, length 0.
struct Utf8Span {
  bool well_formed = false;
  std::size_t length = 0;
};
Utf8Span utf8_span(std::string_view text);

// Appends the UTF-8 form of a character: one to four bytes. Callers pass
// characters of valid text (no surrogates, nothing past U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace korva
