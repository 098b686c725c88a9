#include "korvad/body_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(BodyReaderTest, OnlySmallStatedBodiesWithoutExpectSkipTheReaders) {
  struct Case {
    bool expect;
    std::optional<std::uint64_t> length;
    bool counted;
  };
  const Case cases[] = {
      {false, 0, false},      {false, 1024, false}, {false, 1025, true},
      {false, std::nullopt, true}, {true, 0, true},     {true, 10, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts_as_reader(c.expect, c.length), c.counted)
        << c.expect << " " << (c.length ? std::to_string(*c.length) : "none");
  }
}

TEST(BodyReaderTest, SixteenReadersAtMost) {
  ReaderSlots slots;
  for (int i = 0; i < kMaxBodyReaders; ++i) ASSERT_TRUE(slots.try_acquire()) << i;
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.in_use(), kMaxBodyReaders);  // a refusal takes nothing
  slots.release();
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
}

TEST(BodyReaderTest, TakesEightMebibytesAndNotOneByteMore) {
  const auto start = Clock::now();
  BodyCollector exact(start + kBodyDeadline);
  const std::string half(kMaxBodyBytes / 2, 'x');
  EXPECT_TRUE(exact.take(half, start));
  EXPECT_TRUE(exact.take(half, start));
  EXPECT_EQ(exact.verdict(), BodyCollector::Verdict::Complete);
  EXPECT_EQ(exact.body().size(), kMaxBodyBytes);

  BodyCollector over(start + kBodyDeadline);
  EXPECT_TRUE(over.take(half, start));
  EXPECT_FALSE(over.take(half + "y", start));
  EXPECT_EQ(over.verdict(), BodyCollector::Verdict::TooLarge);
  EXPECT_FALSE(over.take("z", start));  // a refused body stays refused
  EXPECT_EQ(over.verdict(), BodyCollector::Verdict::TooLarge);
}

TEST(BodyReaderTest, AChunkAfterTheDeadlineMakesTheBodyLate) {
  const auto start = Clock::now();
  BodyCollector collector(start + kBodyDeadline);
  EXPECT_TRUE(collector.take("{\"a\":", start + seconds(9)));
  EXPECT_TRUE(collector.take("1", start + kBodyDeadline));
  EXPECT_FALSE(collector.take("}", start + kBodyDeadline + std::chrono::milliseconds(1)));
  EXPECT_EQ(collector.verdict(), BodyCollector::Verdict::Late);
}

}  // namespace
}  // namespace korva
