/*
 * Gives the time in whole seconds, from the system clock or from a function installed in its
 * place. Readers look at an atomic flag first and take the mutex only when that flag is set;
 * ScopedTestClock installs its function on construction and removes it on destruction.
 */
#include "core/foundation/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace korva {
namespace {

// The override is read on every time stamp; the flag keeps the common case
// (no test clock) free of the mutex.
std::atomic<bool> g_has_test_clock{false};
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_test_clock;

}  // namespace

std::int64_t unix_seconds_of(std::chrono::system_clock::time_point when) {
  // floor rounds towards the past even for negative times: one nanosecond before the epoch becomes
  // -1, which is then raised to 0.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
  const std::int64_t seconds = since_epoch.count();
  return seconds < 0 ? 0 : seconds;
}

std::int64_t unix_now() {
  if (g_has_test_clock.load(std::memory_order_acquire)) {
    // The function is copied under the lock and called after it is released, so a clock that
    // itself calls set_clock_for_tests does not deadlock.
    std::function<std::int64_t()> clock;
    {
      std::lock_guard lock(g_clock_mutex);
      clock = g_test_clock;
    }
    if (clock) return clock();
  }
  return unix_seconds_of(std::chrono::system_clock::now());
}

void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(g_clock_mutex);
  const bool has = static_cast<bool>(clock);
  g_test_clock = std::move(clock);
  g_has_test_clock.store(has, std::memory_order_release);
}

struct ScopedTestClock::State {
  std::atomic<std::int64_t> now{0};
};

ScopedTestClock::ScopedTestClock(std::int64_t start) : state_(new State) {
  state_->now.store(start);
  State* state = state_;
  set_clock_for_tests([state] { return state->now.load(); });
}

ScopedTestClock::ScopedTestClock(std::function<std::int64_t()> clock) : state_(new State) {
  set_clock_for_tests(std::move(clock));
}

ScopedTestClock::~ScopedTestClock() {
  // Removed first, since the installed function may read the state deleted next.
  set_clock_for_tests({});
  delete state_;
}

void ScopedTestClock::set(std::int64_t now) { state_->now.store(now); }
void ScopedTestClock::advance(std::int64_t seconds) { state_->now.fetch_add(seconds); }

}  // namespace korva
