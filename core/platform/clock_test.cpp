#include "core/platform/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;

// Pins the system time zone for one test; the C library reads TZ only when
// told to.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string tz) : guard_(std::in_place, "TZ", std::move(tz)) { ::tzset(); }
  ~ScopedTimeZone() {
    guard_.reset();
    ::tzset();
  }

 private:
  std::optional<EnvGuard> guard_;
};

TEST(ClockTest, UtcOffsetFromTheVariable) {
  ScopedTimeZone zone("<+0530>-5:30");
  const std::int64_t system = 19800;
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {"7200", 7200},
      {"+3600", 3600},
      {"-18000", -18000},
      {"0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"99999999", 99999999},  // no range check
      // Anything that is not a whole signed integer falls back to the system.
      {"1.5", system},
      {"7200 ", system},
      {" 7200", system},
      {"", system},
      {"+", system},
      {"+-5", system},
      {"--5", system},
      {"0x10", system},
      {"9223372036854775808", system},
      {std::nullopt, system},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard env("KORVA_TZ_OFFSET_SECS", value);
    EXPECT_EQ(utc_offset_secs(1700000000), expected) << value.value_or("(unset)");
  }
}

TEST(ClockTest, UtcOffsetFollowsTheSystemZoneAtThatInstant) {
  EnvGuard env("KORVA_TZ_OFFSET_SECS", std::nullopt);
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(utc_offset_secs(1704067200), 3600);  // 2024-01-01, winter
  EXPECT_EQ(utc_offset_secs(1719792000), 7200);  // 2024-07-01, summer
  // A time the calendar cannot hold gives 0.
  EXPECT_EQ(utc_offset_secs(std::numeric_limits<std::int64_t>::max()), 0);
}

}  // namespace
}  // namespace korva
