#include "core/action/shell/reading_budget.hpp"

#include <time.h>

#include <cstdint>

namespace korva {

namespace {

// The processor time a reading may take once it shows itself long. The
// whole decision must fit in 100 ms; this leaves room for what follows
// the reading and for slower machines.
constexpr std::int64_t kBudgetNanoseconds = 40'000'000;
// Steps between looks at the clock.
constexpr unsigned kStepsPerLook = 64;

struct BudgetState {
  bool open = false;
  bool spent = false;
  unsigned steps = 0;
  std::int64_t deadline = 0;  // 0 until the first look at the clock
};

thread_local BudgetState budget_state;

std::int64_t thread_processor_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ReadingBudget::ReadingBudget() : outer_(!budget_state.open) {
  if (outer_) budget_state = BudgetState{.open = true};
}

ReadingBudget::~ReadingBudget() {
  if (outer_) budget_state = BudgetState{};
}

bool reading_budget_spent() {
  BudgetState& s = budget_state;
  if (!s.open) return false;
  if (s.spent) return true;
  if (++s.steps % kStepsPerLook != 0) return false;
  const std::int64_t now = thread_processor_time();
  if (s.deadline == 0) {
    s.deadline = now + kBudgetNanoseconds;
  } else if (now > s.deadline) {
    s.spent = true;
  }
  return s.spent;
}

}  // namespace korva
