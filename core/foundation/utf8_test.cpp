// The one UTF-8 reader: every character reads back as itself with its
// length, and broken text splits into the maximal ill-formed subparts that
// the lossy writers replace one by one.

#include "core/foundation/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/json.hpp"

namespace korva {
namespace {

std::string encode(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(Utf8, EveryCharacterReadsBackAsItself) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = encode(c) + "x";
    const auto [length, value] = utf8_front(text);
    ASSERT_EQ(length, text.size() - 1) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(value, c);
    const Utf8Span span = utf8_span(text);
    ASSERT_TRUE(span.well_formed);
    ASSERT_EQ(span.length, length);
  }
}

TEST(Utf8, BrokenSequencesSplitIntoTheirMaximalSubparts) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"\x80", 1},                  // a lone continuation byte
      {"\xC0\xAF", 1},              // overlong lead
      {"\xE0\x80\x80", 1},          // overlong three-byte form
      {"\xED\xA0\x80", 1},          // a surrogate
      {"\xF4\x90\x80\x80", 1},      // past U+10FFFF
      {"\xF5", 1},                  // cannot begin anything
      {"\xE1\x80", 2},              // cut short after two bytes
      {"\xF1\x80\x80", 3},          // cut short after three bytes
      {"\xF1\x80\x80\x41", 3},      // an ASCII byte where the last belongs
      {"\xC2", 1},                  // text ends after the lead
  };
  for (const Case& c : cases) {
    const Utf8Span span = utf8_span(c.text);
    EXPECT_FALSE(span.well_formed) << ::testing::PrintToString(c.text);
    EXPECT_EQ(span.length, c.length) << ::testing::PrintToString(c.text);
    EXPECT_EQ(utf8_front(c.text), (std::pair<std::size_t, char32_t>{0, 0}));
  }
  EXPECT_EQ(utf8_front(""), (std::pair<std::size_t, char32_t>{0, 0}));
  EXPECT_FALSE(utf8_span("").well_formed);
  EXPECT_EQ(utf8_span("").length, 0u);
  // The example of the Unicode standard's section on U+FFFD substitution.
  EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
}

}  // namespace
}  // namespace korva
