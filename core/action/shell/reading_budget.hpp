#pragma once
// A bound on the processor time the reading of one shell line may take.
//
// Reading a line is linear in its length for ordinary lines, but a hostile
// line can make the steps that multiply (words read in every folder the
// line may have moved to, every simple command read again in nested
// substitutions, patterns tried against many names) take far longer. The
// decision waits for the reading, so the reading stops once it has used
// its share of the thread's processor time, and a line that was not read
// to its end is unreadable.
//
// The loops that may run long ask reading_budget_spent() once per step.
// The clock is looked at only every few dozen steps, and the budget starts
// counting at the first look: an ordinary line, which takes fewer steps,
// never reads the clock at all.

namespace korva {

// Opens a budget on this thread for its lifetime. A budget opened while
// another is open on the thread adds nothing: the outer one bounds both.
class ReadingBudget {
 public:
  ReadingBudget();
  ~ReadingBudget();
  ReadingBudget(const ReadingBudget&) = delete;
  ReadingBudget& operator=(const ReadingBudget&) = delete;

 private:
  bool outer_;
};

// Whether the budget open on this thread has been used up. False when no
// budget is open: callers outside a decision read the line whole.
bool reading_budget_spent();

}  // namespace korva
