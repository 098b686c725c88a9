#include "core/foundation/clock.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

using namespace std::chrono;

TEST(ClockTest, UnixSecondsRoundDownAndStopAtZero) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds_of(epoch), 0);
  EXPECT_EQ(unix_seconds_of(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(unix_seconds_of(epoch + seconds(1700000000) + nanoseconds(999999999)), 1700000000);
  // Before 1970 the time is 0, also a moment before and long before.
  EXPECT_EQ(unix_seconds_of(epoch - nanoseconds(1)), 0);
  EXPECT_EQ(unix_seconds_of(epoch - hours(24 * 365 * 10)), 0);
}

TEST(ClockTest, TestClockReplacesTheSystemClock) {
  {
    ScopedTestClock clock(1000);
    EXPECT_EQ(unix_now(), 1000);
    clock.advance(61);
    EXPECT_EQ(unix_now(), 1061);
    clock.set(5);
    EXPECT_EQ(unix_now(), 5);
  }
  {
    int calls = 0;
    ScopedTestClock clock([&calls] { return std::int64_t{++calls}; });
    EXPECT_EQ(unix_now(), 1);
    EXPECT_EQ(unix_now(), 2);
  }
  // Back on the system clock, which stands well after 2023.
  EXPECT_GT(unix_now(), 1700000000);
}

}  // namespace
}  // namespace korva
