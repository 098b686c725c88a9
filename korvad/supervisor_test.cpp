/*
 * Checks the supervisor loop without starting a process or waiting: a fake world hands it scripted
 * child endings, and its clock moves only by a child's run time and by the pauses the loop asks
 * for. Crash records are real files in a temporary folder, and the tests read back the pauses, the
 * spoken lines and the record left behind. When the script runs out the world reports exit code 3,
 * so the loop ends by itself. The helpers for texts and the next pause are called directly.
 */
#include "korvad/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/foundation/crash_record.hpp"
#include "core/platform/clock.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

// A child that ends as scripted after running for the scripted time; the
// supervisor's sleeps move the same fake monotonic clock.
struct ScriptedChild {
  ChildOutcome outcome;
  std::chrono::milliseconds runs_for{0};
  // Written just before the child "ends", as a failing child would.
  std::optional<std::string> crash_record;
};

class ScriptedWorld : public SupervisorWorld {
 public:
  ScriptedWorld(std::filesystem::path dir, std::deque<ScriptedChild> children)
      : dir_(std::move(dir)), children_(std::move(children)) {}

  ChildOutcome run_child() override {
    // A test need not script the final 3: an emptied queue supplies it, which also keeps front()
    // from being called on an empty deque.
    if (children_.empty()) return ChildExited{3};  // ends the loop
    ScriptedChild child = std::move(children_.front());
    children_.pop_front();
    // The clock moves before the outcome is handed back, so the run time counts, as the pause does
    // below, in the elapsed time that decides whether the back-off resets.
    now_ += child.runs_for;
    if (child.crash_record) write_file(crash_file_path(dir_), *child.crash_record);
    return child.outcome;
  }
  void sleep_for(std::chrono::milliseconds pause) override {
    sleeps.push_back(pause);
    now_ += pause;
  }
  std::chrono::steady_clock::time_point monotonic_now() override { return now_; }
  void say(std::string_view line) override { lines.emplace_back(line); }

  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> lines;

 private:
  std::filesystem::path dir_;
  std::deque<ScriptedChild> children_;
  std::chrono::steady_clock::time_point now_{};
};

// Pauses double from 200ms; 3200ms would become 6400ms and is capped at 5000ms. The minute-long
// eighth run is still followed by 5000ms, because its pause is chosen before its time is counted;
// only then do 60s + 5s pass the 10s limit, so the ninth pause is 200ms. Ten pauses give ten
// restart lines, and the stop line is the eleventh.
TEST(SupervisorTest, BackOffDoublesToFiveSecondsAndResetsAfterALongRun) {
  TempDir dir;
  std::deque<ScriptedChild> children;
  for (int i = 0; i < 7; ++i) children.push_back({ChildExited{1}});
  children.push_back({ChildExited{1}, 60s});  // ran for a minute
  children.push_back({ChildExited{1}});
  children.push_back({ChildExited{1}});
  ScriptedWorld world(dir.path(), children);
  EXPECT_EQ(supervise_children(dir.path(), world), 3);

  const std::vector<std::chrono::milliseconds> expected = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms,
                                                           5000ms, 5000ms, 200ms, 400ms};
  EXPECT_EQ(world.sleeps, expected);
  ASSERT_EQ(world.lines.size(), 11u);
  EXPECT_EQ(world.lines[0], "korvad exited (Ok(ExitStatus(ExitStatus(1)))); restarting in 200ms");
  EXPECT_EQ(world.lines[3], "korvad exited (Ok(ExitStatus(ExitStatus(1)))); restarting in 1.6s");
  EXPECT_EQ(world.lines[5], "korvad exited (Ok(ExitStatus(ExitStatus(1)))); restarting in 5s");
  EXPECT_EQ(world.lines[10], "korvad: another copy already runs; the supervisor stops");
}

TEST(SupervisorTest, ResetNeedsMoreThanTenSecondsRunAndPauseTogether) {
  // The limit is strict: exactly 10s keeps the long pause, one millisecond more drops it to the
  // first value.
  EXPECT_EQ(next_backoff(5000ms, 10s), 5000ms);
  EXPECT_EQ(next_backoff(5000ms, 10s + 1ms), 200ms);
  EXPECT_EQ(next_backoff(3200ms, 1s), 5000ms);
  EXPECT_EQ(next_backoff(200ms, 0s), 400ms);
}

TEST(SupervisorTest, ChildEndingWithThreeStopsAtOnceWithoutARecord) {
  TempDir dir;
  ScriptedWorld world(dir.path(), {{ChildExited{3}}});
  EXPECT_EQ(supervise_children(dir.path(), world), 3);
  EXPECT_TRUE(world.sleeps.empty());
  EXPECT_EQ(world.lines, std::vector<std::string>{"korvad: another copy already runs; the supervisor stops"});
  EXPECT_FALSE(std::filesystem::exists(crash_file_path(dir.path())));
}

TEST(SupervisorTest, ExitRecordUnlessAFreshPanicRecordIsThere) {
  ScopedTestClock clock(1'700'000'000);
  // With the clock at 1700000000 these are 4 and 5 seconds old; fresh means under 5, so the first
  // is kept and the second replaced.
  const std::string fresh_panic = "ts=1699999996\nkind=panic\nreason=panicked at a.cpp:1:2: boom\n";
  const std::string old_panic = "ts=1699999995\nkind=panic\nreason=panicked at a.cpp:1:2: boom\n";
  struct Case {
    std::optional<std::string> record_before;
    ChildOutcome outcome;
    std::string reason;  // of the record afterwards
  };
  const Case cases[] = {
      {std::nullopt, ChildExited{1}, "the daemon ended with exit code: 1"},
      {fresh_panic, ChildSignaled{6, false}, "panicked at a.cpp:1:2: boom"},
      {old_panic, ChildSignaled{6, true}, "the daemon ended with signal: 6 (SIGABRT) (core dumped)"},
      {"ts=1700000100\nkind=panic\nreason=future\n", ChildExited{101}, "future"},
      {"ts=x\nkind=panic\nreason=r\n", ChildExited{0}, "the daemon ended with exit code: 0"},
      {"ts=1700000000\nkind=exit\nreason=r\n", ChildSignaled{9, false}, "the daemon ended with signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScriptedChild child{c.outcome, 0ms, c.record_before};
    ScriptedWorld world(dir.path(), {child});
    // The script's closing 3 writes no record, so what is read below still comes from the case's
    // own child.
    supervise_children(dir.path(), world);
    const std::string record = read_file(crash_file_path(dir.path()));
    EXPECT_EQ(crash_field(record, "reason"), c.reason) << record;
  }
}

TEST(SupervisorTest, AChildThatCannotStartGetsNoRecord) {
  TempDir dir;
  ScriptedWorld world(dir.path(), {{ChildNotStarted{"cannot start /x/korvad: No such file or directory"}}});
  supervise_children(dir.path(), world);
  // A failed start leaves no record, yet it is retried after a pause like other endings.
  EXPECT_FALSE(std::filesystem::exists(crash_file_path(dir.path())));
  ASSERT_FALSE(world.lines.empty());
  EXPECT_EQ(world.lines[0],
            "korvad exited (Err(cannot start /x/korvad: No such file or directory)); restarting in 200ms");
}

TEST(SupervisorTest, ExitTexts) {
  EXPECT_EQ(exit_status_text(ChildExited{1}), "exit code: 1");
  // 0xC0000005 has its top bit set and is written in hex; 0x7FFFFFFF is the largest code without
  // it and stays decimal.
  EXPECT_EQ(exit_status_text(ChildExited{0xC0000005u}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(ChildExited{0x7FFFFFFFu}), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(ChildSignaled{15, false}), "signal: 15 (SIGTERM)");
  EXPECT_EQ(restart_outcome_text(ChildSignaled{11, true}), "Ok(ExitStatus(signal: 11 (SIGSEGV) (core dumped)))");
  EXPECT_EQ(restart_outcome_text(ChildExited{2}), "Ok(ExitStatus(ExitStatus(2)))");
}

// Below 1000ms the text stays in milliseconds; from there it is seconds with trailing zeros
// dropped but inner ones kept: 1250ms is 1.25s, 1005ms is 1.005s.
TEST(SupervisorTest, BackOffShortForm) {
  const std::pair<std::chrono::milliseconds, std::string> cases[] = {
      {200ms, "200ms"}, {800ms, "800ms"}, {1000ms, "1s"}, {1600ms, "1.6s"},
      {3200ms, "3.2s"}, {5000ms, "5s"},   {1250ms, "1.25s"}, {1005ms, "1.005s"},
  };
  for (const auto& [pause, text] : cases) EXPECT_EQ(backoff_text(pause), text);
}

}  // namespace
}  // namespace korva
