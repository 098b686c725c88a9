/*
 * Checks text_fingerprints from three sides: how many values a text gives, exact values for fixed
 * seeds, and equality with a slow second computation on random texts. That second computation,
 * reference, hashes each window from scratch and scans each run of 8 in full, so it shares no
 * rolling state with the code under test. It takes characters already decoded and lower-cased;
 * folding and the skipping of punctuation are covered by comparing pairs of texts instead.
 */
#include "core/action/text_fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korva {
namespace {

TEST(TextFingerprints, WindowCounts) {
  struct Case {
    std::string_view text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abcdefghijk", 0},         // 11 letters
      {"a b-c.d,e!f g h i j k", 0},  // 11 letters among punctuation
      {"abcdefghijkl", 1},        // 12: one window
      {"abcdefghijklmnopqr", 1},  // 18: 7 windows, only the smallest
  };
  for (const auto& c : cases) EXPECT_EQ(text_fingerprints(c.text, 0).size(), c.count) << c.text;
  EXPECT_GE(text_fingerprints("abcdefghijklmnopqrs", 0).size(), 1u);  // 19: 8 windows
}

TEST(TextFingerprints, KnownValues) {
  // Exact values are pinned because stored fingerprints match later texts only while the hash
  // stays the same.
  EXPECT_EQ(text_fingerprints("abcdefghijkl", 0), (std::vector<std::uint64_t>{0x8846b79ea81972c6ULL}));
  // 40 letters give 29 windows and 22 runs of 8; neighbouring runs mostly share their smallest
  // window, so five values remain.
  EXPECT_EQ(text_fingerprints("The quick brown fox jumps over the lazy dog, twice!", 0x0123456789abcdefULL),
            (std::vector<std::uint64_t>{0x397e42afea4817b4ULL, 0x2eed21df4f4bf2baULL, 0x4545406be4c6247aULL,
                                        0x4b94c417b5e6972cULL, 0x1124ed7312dc70b4ULL}));
}

TEST(TextFingerprints, OnlyLettersAndDigitsCount) {
  const std::uint64_t seed = 42;
  EXPECT_EQ(text_fingerprints("Hello, World! This is a Test of 123 fingerprints.", seed),
            text_fingerprints("helloworldthisisatestof123fingerprints", seed));
  // Broken UTF-8 is neither a letter nor a digit.
  EXPECT_EQ(text_fingerprints("hello\xff world\xc3 this is a test", seed),
            text_fingerprints("helloworldthisisatest", seed));
  // Letters outside ASCII are kept and lower-cased.
  EXPECT_EQ(text_fingerprints("\xc3\x80\xc3\x89\xc3\x8e ZUR\xc3\x9c" "CK nach M\xc3\x9cNCHEN", seed),
            text_fingerprints("\xc3\xa0\xc3\xa9\xc3\xaezur\xc3\xbc" "cknachm\xc3\xbcnchen", seed));
  // Both texts have exactly 12 letters, so one hash is compared with another, not two empty lists.
  // The literal is split because a hex escape would otherwise swallow the following "c".
  EXPECT_NE(text_fingerprints("zur\xc3\xbc" "ckabcdef", seed), text_fingerprints("zuruckabcdef", seed));
}

TEST(TextFingerprints, SeedChangesEveryValue) {
  const std::string text = "A sensitive paragraph that should only match within one installation.";
  const auto a = text_fingerprints(text, 1);
  const auto b = text_fingerprints(text, 2);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(a.empty());
  for (std::uint64_t fp : a) EXPECT_EQ(std::count(b.begin(), b.end(), fp), 0);
}

// The window hashes computed directly from their definition, and the
// winnowing done the slow way, for comparison with the rolling version.
std::vector<std::uint64_t> reference(const std::vector<std::uint32_t>& c, std::uint64_t seed) {
  auto finalise = [](std::uint64_t x) {
    std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::vector<std::uint64_t> windows;
  // t is the window's last character, so the first window ends at index 11 and shorter texts never
  // enter the loop.
  for (std::size_t t = 11; t < c.size(); ++t) {
    std::uint64_t h = 0;
    for (std::size_t i = t - 11; i <= t; ++i) h = h * 1000003 + c[i] + 1;
    windows.push_back(finalise(seed ^ h));
  }
  std::vector<std::uint64_t> out;
  if (windows.empty()) return out;
  if (windows.size() < 8) return {*std::min_element(windows.begin(), windows.end())};
  // No window has this position, so the first run always records its pick.
  std::size_t last = SIZE_MAX;
  for (std::size_t s = 0; s + 8 <= windows.size(); ++s) {
    std::size_t best = s;
    for (std::size_t i = s; i < s + 8; ++i) {
      // On a tie the rightmost window wins.
      if (windows[i] <= windows[best]) best = i;
    }
    // Positions are compared, not values: 20 equal letters give 9 equal windows and two runs,
    // picking positions 7 and 8, so the same value is listed twice.
    if (best != last) out.push_back(windows[best]);
    last = best;
  }
  return out;
}

TEST(TextFingerprints, MatchesDirectDefinition) {
  std::mt19937 rng(99);
  for (int round = 0; round < 50; ++round) {
    std::string text;
    std::vector<std::uint32_t> chars;
    const std::size_t n = rng() % 300;
    // Every other text repeats a short unit, which makes equal window
    // values (ties in the winnowing) common.
    std::string unit;
    // A unit of n + 1 letters is never used up, so odd rounds do not repeat it.
    const std::size_t unit_length = round % 2 == 0 ? 1 + rng() % 4 : n + 1;
    for (std::size_t i = 0; i < unit_length; ++i) unit.push_back(static_cast<char>('a' + rng() % 3));
    for (std::size_t i = 0; i < n; ++i) {
      const char c = unit[i % unit.size()];
      text.push_back(c);
      // The letters are lower-case ASCII, so each byte is already the code point reference
      // expects.
      chars.push_back(static_cast<std::uint32_t>(c));
    }
    const std::uint64_t seed = (static_cast<std::uint64_t>(rng()) << 32) | rng();
    EXPECT_EQ(text_fingerprints(text, seed), reference(chars, seed)) << text;
  }
}

}  // namespace
}  // namespace korva
