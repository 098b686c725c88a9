#include "core/platform/clock.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

namespace korva {
namespace {

// The override is read on every time stamp; the flag keeps the common case
// (no test clock) free of the mutex.
std::atomic<bool> g_has_test_clock{false};
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_test_clock;

}  // namespace

std::int64_t unix_seconds_of(std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
  const std::int64_t seconds = since_epoch.count();
  return seconds < 0 ? 0 : seconds;
}

std::int64_t unix_now() {
  if (g_has_test_clock.load(std::memory_order_acquire)) {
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
  set_clock_for_tests({});
  delete state_;
}

void ScopedTestClock::set(std::int64_t now) { state_->now.store(now); }
void ScopedTestClock::advance(std::int64_t seconds) { state_->now.fetch_add(seconds); }

std::int64_t utc_offset_secs(std::int64_t now) {
  if (const char* value = std::getenv("KORVA_TZ_OFFSET_SECS")) {
    std::string_view text(value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // from_chars takes no '+' and would accept a second sign after ours, so
    // the sign is handled here and only digits are left for it.
    bool digits_only = !text.empty();
    for (char c : text) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) {
      // Parsed as the magnitude of a negative number so that the most
      // negative 64-bit value is accepted too.
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
      const std::uint64_t limit =
          negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      if (ec == std::errc() && end == text.data() + text.size() && magnitude <= limit) {
        return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      }
    }
  }
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace korva
