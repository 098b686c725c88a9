#include "core/foundation/shared_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace korva {
namespace {

TEST(SharedHelpersTest, PackWordHitsCountsEachWordOnce) {
  const std::vector<std::string> pack = {"pay*", "invoice"};
  struct Case {
    std::vector<std::string> words;
    std::uint32_t hits;
  };
  const Case cases[] = {
      {{"payment", "pay", "invoice", "invoices"}, 3},  // "invoices" is not a whole-word match
      {{}, 0},
      {{"Payment", "INVOICE"}, 0},          // case counts
      {{"pay", "pay", "payday"}, 3},        // repeated words count each time
      {{"repay", "invoic"}, 0},             // a star only opens the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_word_hits(c.words, pack), c.hits) << ::testing::PrintToString(c.words);
  }

  // A word that two pack words match still counts once.
  const std::vector<std::string> overlapping = {"pay*", "payment", "p*"};
  const std::vector<std::string> words = {"payment"};
  EXPECT_EQ(pack_word_hits(words, overlapping), 1u);

  // A lone star matches every word, the empty one too; an empty pack matches none.
  const std::vector<std::string> star = {"*"};
  const std::vector<std::string> any = {"", "x", "Anything"};
  EXPECT_EQ(pack_word_hits(any, star), 3u);
  EXPECT_EQ(pack_word_hits(any, std::vector<std::string>{}), 0u);
}

class LightprintTest : public ::testing::Test {
 protected:
  LightprintTest() : hash(32) {
    // Distinct bytes so the chosen index shows in the hue.
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 8 + 3);
  }
  std::size_t index_used(double r, std::uint32_t k) {
    std::vector<std::pair<double, double>> stops;
    lightprint_color_stop(r, hash, k, stops);
    const double byte = (stops.at(0).first - 185.0) / 150.0 * 255.0;
    return static_cast<std::size_t>(std::lround(byte - 3.0) / 8);
  }
  std::vector<std::uint8_t> hash;
};

TEST_F(LightprintTest, PicksTheHashByteFromRingAndStop) {
  EXPECT_EQ(index_used(0.0, 0), 0u);
  EXPECT_EQ(index_used(0.4, 6), 0u);   // 0.4 * 7 + 30 = 32.8 wraps to 0
  EXPECT_EQ(index_used(0.4, 1), 7u);   // 2.8 + 5 = 7.8
  EXPECT_EQ(index_used(1.2, 6), 6u);   // 8.4 + 30 = 38.4, 38 mod 32
  EXPECT_EQ(index_used(std::nan(""), 3), 0u);
  EXPECT_EQ(index_used(1e300, 0), 31u);                        // clamped to the largest i64
  EXPECT_EQ(index_used(std::numeric_limits<double>::infinity(), 0), 31u);
  EXPECT_EQ(index_used(-1e300, 0), 0u);                        // the smallest i64 is a multiple of 32
  EXPECT_EQ(index_used(-0.2, 0), 31u);                         // -1.4 -> -1 -> 31, never negative
}

TEST_F(LightprintTest, HueAndLightnessValues) {
  std::vector<std::pair<double, double>> stops = {{1.0, 2.0}};
  std::vector<std::uint8_t> h(32, 0);
  h[0] = 255;
  h[5] = 51;
  lightprint_color_stop(0.0, h, 0, stops);  // index 0
  lightprint_color_stop(0.0, h, 1, stops);  // index 5
  lightprint_color_stop(0.0, h, 2, stops);  // index 10
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_EQ(stops[0], std::make_pair(1.0, 2.0));  // earlier stops stay
  EXPECT_DOUBLE_EQ(stops[1].first, 335.0);
  EXPECT_DOUBLE_EQ(stops[1].second, 62.0);
  EXPECT_DOUBLE_EQ(stops[2].first, 215.0);
  EXPECT_DOUBLE_EQ(stops[2].second, 76.0);
  EXPECT_DOUBLE_EQ(stops[3].first, 185.0);
  EXPECT_DOUBLE_EQ(stops[3].second, 62.0);
}

TEST(SharedHelpersTest, IsOptionButM) {
  const std::pair<const char*, bool> cases[] = {
      {"-u", true}, {"--version", true}, {"-", true}, {"-mm", true},
      {"-m", false}, {"run", false}, {"", false}, {"m-", false},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(is_option_but_m(word), expected) << word;
}

TEST(SharedHelpersTest, TrimWhiteSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                 // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},         // ideographic space, line separator
      {"\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xC2\x85x\x0B\x0C", "x"},                 // next line, vertical tab, form feed
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
      {" \xFF ", "\xFF"},                         // broken bytes stay
      {"x\xC2", "x\xC2"},
      {" \t ", ""},
      {"x \xC2\xA0\t", "x"},                       // wide and ASCII white space at the end
      {"\xE2\x80\x80", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace korva
