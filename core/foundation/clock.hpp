#pragma once
// The one clock every stored time stamp comes from. Tests replace it instead
// of waiting for time to pass. The local time zone is the platform's
// (core/platform/clock.hpp).

#include <chrono>
#include <cstdint>
#include <functional>

namespace korva {

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down; 0 while the
// system clock stands before 1970. Gives the test clock's value when one is
// installed.
std::int64_t unix_now();

// The same rule for a given instant of the system clock.
std::int64_t unix_seconds_of(std::chrono::system_clock::time_point when);

// Installs a clock for tests (an empty function puts the system clock back).
// Meant for tests only: set it before the code under test runs.
void set_clock_for_tests(std::function<std::int64_t()> clock);

// Installs a test clock for the life of the object and then puts the system
// clock back. The fixed-value form gives a clock the test moves by hand.
class ScopedTestClock {
 public:
  explicit ScopedTestClock(std::int64_t start);
  explicit ScopedTestClock(std::function<std::int64_t()> clock);
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

  // Only for the fixed-value form.
  void set(std::int64_t now);
  void advance(std::int64_t seconds);

 private:
  struct State;
  State* state_;
};

}  // namespace korva
