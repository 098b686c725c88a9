#include "core/foundation/lower_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

TEST(LowerCase, FullUnicodeMappings) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"C:\\Users\\ANN", "c:\\users\\ann"},
      {"", ""},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},                // ÄÖÜ
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                                 // İ becomes i and a dot above
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ ends in final sigma
      {"\xe2\x84\xaa", "k"},                                                   // Kelvin sign
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
}

TEST(LowerCase, BrokenBytesAreKept) {
  EXPECT_EQ(lower_case("A\xff" "B\xc3"), "a\xff" "b\xc3");
  EXPECT_EQ(lower_case("\xed\xa0\x80X"), "\xed\xa0\x80x");  // an encoded surrogate is not UTF-8
  EXPECT_EQ(lower_case("\xc3\x89\x80\xc3\x89"), "\xc3\xa9\x80\xc3\xa9");
}

TEST(LowerCase, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
}

// Held in place or not, the lowered text is lower_case's, and a holder
// given one text after another shows only the last.
TEST(LowerCase, LowerCasedGivesTheSameText) {
  const std::string long_ascii(300, 'Q');
  const std::string long_wide = std::string(100, 'A') + "\xc4\xb0" + std::string(100, 'B');
  const std::string texts[] = {"",        "ABC",       "already lower", "\xe2\x84\xaa", "A\xff" "B\xc3",
                               "\xc4\xb0stanbul", long_ascii, long_wide,       std::string(120, 'Z'),
                               std::string(121, 'Z')};
  for (const std::string& text : texts) {
    EXPECT_EQ(LowerCased(text).view(), lower_case(text)) << text;
  }
  LowerCased held;
  EXPECT_EQ(held.view(), "");
  for (const std::string* text : {&long_wide, &texts[1], &long_ascii, &texts[3], &texts[0], &texts[5]}) {
    held.assign(*text);
    EXPECT_EQ(held.view(), lower_case(*text)) << *text;
  }
}

}  // namespace
}  // namespace korva
