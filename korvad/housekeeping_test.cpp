/*
 * Drives the housekeeping pass against a real engine in a temporary data folder and checks which
 * steps ran, what they left on disk and what they put in the ledger. Time comes from two hand-set
 * clocks: a monotonic one that decides when interval steps are due, and a wall clock that decides
 * days, deadlines and time stamps. Each test sets up state through the engine or the folder, runs
 * one or more passes at chosen offsets, and compares the reported steps with the effects. The hub
 * tests extend the same fixture and hold the far ends of both channels, so they see what the loop
 * hands over and can feed outcomes back. The offsets within a test build on each other, because
 * the timers and the set of handed asks carry over from pass to pass.
 */
#include "korvad/housekeeping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/broker/copies/retention.hpp"
#include "core/engine/ask.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/file_lock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_write.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::build_data_folder;
using korva::testing::EnvGuard;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;
using Step = HousekeepingStep;

// Noon leaves half a day on both sides, so steps of a minute or an hour stay within the same UTC
// day: 1,767,268,800 / 86,400 is 20,454.5, which makes the day number 20,454.
constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 12:00 UTC

// Builds an ask ten minutes old that waits until it is answered, so the hub step's time-out sweep
// does not close it in the middle of a test. Tests that need another starting point pass the
// status or change the fields afterwards.
Ask waiting_ask(std::string id, AskStatus status = AskStatus::Waiting) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = "claude-code";
  a.request.action = ActionKind::Send;
  a.request.service = "gmail";
  a.request.scope = "inbox/";
  // Each ask its own action, so answering one never closes another as its
  // twin.
  a.request.destination = a.id + "@example.com";
  a.request.now_unix = kNow - 600;
  a.action_hash = action_hash(a.request);
  a.status = status;
  a.created_ts = kNow - 600;
  a.surface_at_ts = kNow - 600;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"mcp__gmail__send", "send it", "/work"};
  return a;
}

// Identifies one written state of a file. The inode shows a file replaced by another one and the
// time shows a write in place, so a rewrite with the same bytes is noticed where comparing the
// text would see nothing.
struct FileTimes {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

// Uses EXPECT and not ASSERT because googletest's fatal assertions only work in functions that
// return void. If stat fails, the test is marked failed and the zeroed fields are returned.
FileTimes times_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Seconds and nanoseconds are joined into one number so that two writes within the same second
  // still differ. The 64-bit type has room for it: 1,700,000,000 seconds become 1.7e18, below the
  // limit of about 9.2e18.
  return FileTimes{st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class HousekeepingTest : public ::testing::Test {
 protected:
  // The folder has to be filled before the engine opens on it. The constructor body runs after all
  // members exist, so the observer can write to ran_ although that is declared last.
  HousekeepingTest() {
    build_data_folder(dir_.path());
    context_.data_dir = dir_.path();
    context_.start_time = kNow;
    open_engine();
    housekeeping_.set_step_observer([this](Step step) { ran_.push_back(step); });
  }

  // Opens an engine on the folder and puts it in the context in place of the one there, as a
  // reload would. The housekeeping object is left alone, so its timers continue. A reference taken
  // from engine() before a second call belongs to the replaced engine and must be fetched again.
  // It is a void helper because ASSERT cannot be used in a constructor; a fatal failure here still
  // keeps googletest from running the test body.
  void open_engine() {
    auto opened = engine_open_handle(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    context_.engine = std::move(*opened);
  }

  Engine& engine() { return *context_.engine; }

  // One pass at the given monotonic offset from the start; the steps that ran.
  std::vector<Step> pass_at(std::chrono::milliseconds since_start) {
    // Only the monotonic clock moves here. A test that also needs another time of day sets wall_
    // itself before the pass, which lets the two clocks be moved independently.
    mono_ = start_ + since_start;
    // Cleared for each pass, so the returned list holds this pass alone and an empty list means
    // that no step was reported.
    ran_.clear();
    housekeeping_.run_due_steps(context_);
    return ran_;
  }

  // Puts the ask through put_ask and then into the in-memory map, which is where the steps look it
  // up. An ask with a known id is replaced, which set_status in the hub fixture relies on.
  void add_ask(const Ask& ask) {
    ASSERT_TRUE(put_ask(engine().asks, ask));
    engine().asks.asks.insert_or_assign(ask.id, ask);
  }

  // Returns the ledger entries of one kind in the order they were read, so tests can index them. A
  // ledger that does not read fails the test through EXPECT and gives an empty list, since a
  // function returning a value cannot use ASSERT.
  std::vector<LogEntry> entries_of(std::string_view kind) {
    std::vector<LogEntry> out;
    auto all = read_all_log_entries(engine().log);
    EXPECT_TRUE(all.has_value());
    for (LogEntry& e : all.value_or(std::vector<LogEntry>{})) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  std::filesystem::path registry_path() const { return agents_json_path(dir_.path()); }

  // With an offset of zero the local day is the UTC day, whatever zone the machine is in. Tests
  // that compute a day as kNow / 86,400 depend on it.
  EnvGuard utc_{"KORVA_TZ_OFFSET_SECS", "0"};
  // Declared before context_, so the engine that works in this folder is destroyed before the
  // folder object is.
  TempDir dir_;
  ScopedTestClock wall_{kNow};
  // An invented instant instead of the real clock keeps the distances exact: a pass at 4,999 ms is
  // one millisecond short of the agents interval however slowly the test runs.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::time_point mono_ = start_;
  // The lambda reads mono_ at each call and does not keep a copy, so changing mono_ in pass_at is
  // enough to move the loop's clock.
  Housekeeping housekeeping_{HousekeepingClocks{[this] { return mono_; }}};
  ServiceContext context_;
  std::vector<Step> ran_;
};

TEST_F(HousekeepingTest, TheFirstPassRunsEveryDueStepInOrder) {
  EXPECT_EQ(pass_at(0ms), (std::vector<Step>{Step::Proofs, Step::Retention, Step::Agents, Step::SecondKey}));
  EXPECT_TRUE(housekeeping_.state().proofs_checked);
  // The day noted is that of one minute before now. At noon that is still the same day, 20,454.
  EXPECT_EQ(housekeeping_.state().last_proof_day, kNow / 86'400);
  // The fixture's ledger holds only entries of today, the day the service
  // started: nothing is over yet.
  EXPECT_FALSE(std::filesystem::exists(proof_dir(dir_.path())));
}

TEST_F(HousekeepingTest, EachIntervalStepWaitsForItsOwnInterval) {
  struct Case {
    std::chrono::milliseconds at;
    std::vector<Step> ran;
  };
  // Each timer counts from the pass in which its step last ran, not from a fixed grid. Agents run
  // at 10,000 and next at 59,999, because no pass comes between; that makes them not due at
  // 60,000, one millisecond later, and due again at 64,999. Retention ran at 0, so it is due at
  // exactly 60,000 and then at 120,000.
  const std::vector<Case> cases = {
      {0ms, {Step::Proofs, Step::Retention, Step::Agents, Step::SecondKey}},
      {250ms, {Step::SecondKey}},
      {4999ms, {Step::SecondKey}},
      {5000ms, {Step::Agents, Step::SecondKey}},
      {9999ms, {Step::SecondKey}},
      {10000ms, {Step::Agents, Step::SecondKey}},
      {59999ms, {Step::Agents, Step::SecondKey}},
      {60000ms, {Step::Retention, Step::SecondKey}},
      {64999ms, {Step::Agents, Step::SecondKey}},
      {119999ms, {Step::Agents, Step::SecondKey}},
      {120000ms, {Step::Retention, Step::SecondKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(pass_at(c.at), c.ran);
  }
}

// A step that needs the engine must not use up its timer or its daily check while there is none.
// Otherwise an engine that appears later would wait for an interval in which nothing was done.
TEST_F(HousekeepingTest, WithoutAnEngineOnlyTheRetentionTimerRuns) {
  context_.engine.reset();
  EXPECT_EQ(pass_at(0ms), (std::vector<Step>{Step::Retention}));
  EXPECT_EQ(pass_at(5000ms), std::vector<Step>{});
  EXPECT_FALSE(housekeeping_.state().proofs_checked);
  EXPECT_FALSE(housekeeping_.state().agents_at.has_value());
  // An engine that appears later finds its steps due at once.
  open_engine();
  // Proofs and agents have never run, so both are due. Retention did run at 0 ms without an engine
  // and is not due again before 60,000 ms.
  EXPECT_EQ(pass_at(6000ms), (std::vector<Step>{Step::Proofs, Step::Agents, Step::SecondKey}));
}

// Started at 23:59:30 local time, three hours east of UTC, over a ledger
// with entries on the two days before: the first pass closes those, the
// passes up to 00:01 close nothing, and the one at 00:01 closes the day the
// service started on.
TEST_F(HousekeepingTest, ProofsCloseAtStartAndAgainInTheFirstPassFromOneMinutePastMidnight) {
  // Overrides the fixture's zero offset for this test. At three hours east, kNow is 15:00 local
  // time and the next local midnight is nine hours later, at 21:00 UTC.
  EnvGuard utc("KORVA_TZ_OFFSET_SECS", "10800");
  const std::int64_t midnight = local_day_start(local_day_of(kNow) + 1);
  const std::int64_t start_day = local_day_of(kNow);
  for (std::int64_t back : {1, 2}) {
    // 7,200 seconds after the start of the local day is 02:00, well inside the day that is to be
    // closed.
    ASSERT_TRUE(append_log_entry(engine().log, "decision", Json::object(), local_day_start(start_day - back) + 7200));
  }
  // Matches the wall time of the first case, so the first pass happens at the moment the service
  // starts.
  context_.start_time = midnight - 30;
  const auto day_file = [&](std::int64_t d) { return proof_dir(dir_.path()) / proof_file_name(kProofKindDay, date_label(d)); };
  struct Case {
    std::int64_t wall;
    bool proofs;
    std::vector<std::int64_t> days_stored;
  };
  // The day compared is that of now minus 60 seconds. At midnight + 59 this is 23:59:59 of the old
  // day, so nothing runs; at midnight + 60 it is 00:00:00 of the new day, and the check runs once.
  // An hour later the day is already noted.
  const std::vector<Case> cases = {
      {midnight - 30, true, {start_day - 2, start_day - 1}},  // right after start
      {midnight + 30, false, {start_day - 2, start_day - 1}},  // the minute before is still yesterday
      {midnight + 59, false, {start_day - 2, start_day - 1}},
      {midnight + 60, true, {start_day - 2, start_day - 1, start_day}},  // 00:01
      {midnight + 3600, false, {start_day - 2, start_day - 1, start_day}},
      {midnight + 86'400 + 60, true, {start_day - 2, start_day - 1, start_day, start_day + 1}},
  };
  std::chrono::milliseconds at = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall - midnight);
    wall_.set(c.wall);
    const std::vector<Step> ran = pass_at(at);
    // No phone link is set up here, so proofs are the first step a pass can report and looking at
    // the front is enough.
    EXPECT_EQ(!ran.empty() && ran.front() == Step::Proofs, c.proofs);
    // The range starts one day before the oldest day expected, so a proof for a day that no case
    // lists would fail the test as well as a missing one.
    for (std::int64_t d = start_day - 3; d <= start_day + 1; ++d) {
      const bool stored = std::find(c.days_stored.begin(), c.days_stored.end(), d) != c.days_stored.end();
      EXPECT_EQ(std::filesystem::exists(day_file(d)), stored) << date_label(d);
    }
    at += 250ms;
  }
  auto doc = signed_doc_from_str(read_file(day_file(start_day)));
  ASSERT_TRUE(doc.has_value());
  // The stored proof carries the public key of the engine's owner key, which ties the signature to
  // the engine in the context.
  EXPECT_EQ(doc->pubkey, engine().owner_key->public_key_hex());
}

// Without the owner's key the day is noted and nothing is signed; a key that
// arrives with a reload later that day waits for the next day's check.
TEST_F(HousekeepingTest, WithoutTheOwnerKeyNothingClosesAndTheDayIsNotRetried) {
  // An entry from the day before gives the check a finished day to close. Without it, the absence
  // of proofs below would say nothing about the key.
  ASSERT_TRUE(append_log_entry(engine().log, "decision", Json::object(), kNow - 86'400).has_value());
  const std::string key_text = read_file(dir_ / "owner.key");
  std::filesystem::remove(dir_ / "owner.key");
  open_engine();
  ASSERT_FALSE(engine().owner_key.has_value());

  // The step is reported even though there was no key to sign with: the check took place and the
  // day counts as done.
  EXPECT_EQ(pass_at(0ms).front(), Step::Proofs);
  EXPECT_TRUE(housekeeping_.state().proofs_checked);
  EXPECT_FALSE(std::filesystem::exists(proof_dir(dir_.path())));

  write_file(dir_ / "owner.key", key_text);
  open_engine();
  ASSERT_TRUE(engine().owner_key.has_value());
  wall_.set(kNow + 3600);
  EXPECT_NE(pass_at(250ms).front(), Step::Proofs);
  EXPECT_FALSE(std::filesystem::exists(proof_dir(dir_.path())));

  // One minute past the next midnight the noted day differs, and the check runs with the key. The
  // proof looked for is that of the day before kNow, so a day that passed without a key is still
  // closed later.
  wall_.set(local_day_start(local_day_of(kNow) + 1) + 60);
  EXPECT_EQ(pass_at(500ms).front(), Step::Proofs);
  EXPECT_TRUE(std::filesystem::exists(proof_dir(dir_.path()) /
                                      proof_file_name(kProofKindDay, date_label(local_day_of(kNow - 86'400)))));
}

TEST_F(HousekeepingTest, AReloadedEngineKeepsTheLoopState) {
  ASSERT_EQ(pass_at(0ms).size(), 4u);
  const auto agents_at = housekeeping_.state().agents_at;
  const auto retention_at = housekeeping_.state().retention_at;
  const auto last_proof_day = housekeeping_.state().last_proof_day;
  open_engine();  // what /v1/reload does: a new engine in the same place
  EXPECT_EQ(pass_at(1000ms), (std::vector<Step>{Step::SecondKey}));
  EXPECT_EQ(housekeeping_.state().agents_at, agents_at);
  EXPECT_EQ(housekeeping_.state().retention_at, retention_at);
  EXPECT_EQ(housekeeping_.state().last_proof_day, last_proof_day);
  // The agents interval counts from the pass at 0 ms and not from the reload. Had the new engine
  // reset the timers, agents would already have run at 1,000 ms.
  EXPECT_EQ(pass_at(5000ms), (std::vector<Step>{Step::Agents, Step::SecondKey}));
}

TEST_F(HousekeepingTest, ANewAgentIsAnnouncedInTheFirstPass) {
  write_file(registry_path(), agent_registry_text({{"claude-code", std::string(64, 'a'), 1'700'000'000, true},
                                                   {"cursor", std::string(64, 'b'), 1'700'000'100, false}}));
  pass_at(0ms);
  EXPECT_EQ(read_file(registry_path()), agent_registry_text({{"claude-code", std::string(64, 'a'), 1'700'000'000, true},
                                                             {"cursor", std::string(64, 'b'), 1'700'000'100, true}}));
  // The comparison above builds both sides with agent_registry_text, so a change of the format
  // would go unnoticed there. This one pins the literal text: two-space indentation, the order of
  // the keys and no newline at the end.
  EXPECT_EQ(read_file(registry_path()),
            "{\n  \"agents\": [\n    {\n      \"id\": \"claude-code\",\n      \"token_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n      \"made\": 1700000000,\n      \"announced\": true\n    },\n    {\n      \"id\": \"cursor\",\n"
                "      \"token_sha256\": \"" +
                std::string(64, 'b') + "\",\n      \"made\": 1700000100,\n      \"announced\": true\n    }\n  ]\n}");
  EXPECT_EQ(load_agent_registry(dir_.path()).at(1).announced, true) << "the cached registry sees the write";
}

TEST_F(HousekeepingTest, AnUnchangedRegistryIsNotRewritten) {
  write_file(registry_path(), agent_registry_text({{"claude-code", std::string(64, 'a'), 1'700'000'000, false}}));
  pass_at(0ms);
  const FileTimes written = times_of(registry_path());
  const std::string text = read_file(registry_path());
  for (int i = 1; i <= 3; ++i) {
    // The passes at 5,000, 10,000 and 15,000 ms each run two steps, agents and the second key. The
    // agents step therefore really ran, and the untouched file is not the result of a skipped
    // step.
    EXPECT_EQ(pass_at(std::chrono::milliseconds(5000 * i)).size(), 2u);
    EXPECT_EQ(times_of(registry_path()), written);
    EXPECT_EQ(read_file(registry_path()), text);
  }
  // A pass discards the step's result, so the direct call is needed to see that it was Unchanged
  // and not a failed read or write.
  EXPECT_EQ(announce_new_agents(dir_.path()), AgentsStepResult::Unchanged);
  EXPECT_EQ(times_of(registry_path()), written);
}

TEST_F(HousekeepingTest, AnAgentRegisteredBetweenTheReadAndTheWriteIsKept) {
  const Rec first{"claude-code", std::string(64, 'a'), 1'700'000'000, false};
  const Rec late{"cursor", std::string(64, 'b'), 1'700'000'100, false};
  write_file(registry_path(), agent_registry_text({first}));
  // The callback runs after the first read has found claude-code unannounced and before the locked
  // second read. The marks go only on records that match the first read in id, digest and time, so
  // cursor is written back but stays unmarked.
  const AgentsStepResult result = announce_new_agents(dir_.path(), [&] {
    write_file(registry_path(), agent_registry_text({first, late}));
  });
  EXPECT_EQ(result, AgentsStepResult::Written);
  Rec announced = first;
  announced.announced = true;
  // The late agent keeps its token; it is marked in a later pass.
  EXPECT_EQ(read_file(registry_path()), agent_registry_text({announced, late}));
  EXPECT_EQ(announce_new_agents(dir_.path()), AgentsStepResult::Written);
  Rec late_announced = late;
  late_announced.announced = true;
  EXPECT_EQ(read_file(registry_path()), agent_registry_text({announced, late_announced}));
}

TEST_F(HousekeepingTest, TheStepWaitsWhileTheKorvaToolHoldsTheRegistry) {
  const Rec first{"claude-code", std::string(64, 'a'), 1'700'000'000, false};
  const std::string text = agent_registry_text({first});
  write_file(registry_path(), text);
  {
    // The test plays the korva tool by taking the same lock file. The step does not wait for it
    // but returns Busy before its second read, and the lock ends with this scope.
    auto held = lock_file(agents_lock_path(dir_.path()), false);
    ASSERT_TRUE(held);
    EXPECT_EQ(announce_new_agents(dir_.path()), AgentsStepResult::Busy);
    EXPECT_EQ(read_file(registry_path()), text);
  }
  EXPECT_EQ(announce_new_agents(dir_.path()), AgentsStepResult::Written);
  Rec announced = first;
  announced.announced = true;
  EXPECT_EQ(read_file(registry_path()), agent_registry_text({announced}));
}

TEST_F(HousekeepingTest, ARegistryThatDoesNotReadWholeIsNeverRewritten) {
  const std::string good = agent_registry_text({{"claude-code", std::string(64, 'a'), 1'700'000'000, false}});
  // The texts differ in what is wrong: JSON that is cut off, a record lacking fields, an announced
  // that is a string, a fractional made, and agents as an object or missing under a top-level
  // list. Writing any of these back from a partial reading would lose what the file still holds.
  const std::vector<std::string> broken = {
      "{",
      "",
      R"({"agents": [{"id": "claude-code", "token_sha256": "aa", "made": 1}, {"id": "cursor"}]})",
      R"({"agents": [{"id": "a", "token_sha256": "aa", "made": 1, "announced": "no"}]})",
      R"({"agents": [{"id": "a", "token_sha256": "aa", "made": 1.5}]})",
      R"({"agents": {"id": "a"}})",
      R"([{"id": "a", "token_sha256": "aa", "made": 1}])",
  };
  std::chrono::milliseconds at = 0ms;
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    write_file(registry_path(), text);
    const FileTimes before = times_of(registry_path());
    pass_at(at);
    // Advancing by the full agents interval makes the step due for every text. With a shorter
    // distance the file would stay the same merely because the step was not run.
    at += 5000ms;
    EXPECT_EQ(read_file(registry_path()), text);
    EXPECT_EQ(times_of(registry_path()), before);

    // A file that breaks between the two reads is left alone as well.
    write_file(registry_path(), good);
    // Here the first read succeeds and finds something to mark, so the step gets as far as the
    // second read. This covers the refusal there, which the pass above does not reach because the
    // broken file already gives an empty registry.
    EXPECT_EQ(announce_new_agents(dir_.path(), [&] { write_file(registry_path(), text); }),
              AgentsStepResult::NotRead);
    EXPECT_EQ(read_file(registry_path()), text);
  }
  std::filesystem::remove(registry_path());
  pass_at(at);
  EXPECT_FALSE(std::filesystem::exists(registry_path())) << "no registry is not made one";
}

TEST_F(HousekeepingTest, AnExpiredSecondKeyEntryIsLoggedAndItsAskAnsweredNoInTheSamePass) {
  add_ask(waiting_ask("A1"));
  add_ask(waiting_ask("A2"));
  // The fourth value is the deadline: A1 ran out one second before now, while A2 has ten minutes
  // left. The second-key clock starts 100 seconds behind, before either deadline, so it has to be
  // moved to now before A1 can count as expired.
  engine().second_key.pending["A1"] = Pending{"A1", "pay_over", kNow - 600, kNow - 1, std::nullopt};
  engine().second_key.pending["A2"] = Pending{"A2", "publish_or_send", kNow - 600, kNow + 600, std::nullopt};
  engine().second_key.clock = kNow - 100;

  pass_at(0ms);

  EXPECT_EQ(engine().second_key.clock, kNow);
  EXPECT_FALSE(engine().second_key.pending.contains("A1"));
  EXPECT_TRUE(engine().second_key.pending.contains("A2")) << "its deadline is still ahead";
  EXPECT_EQ(engine().asks.asks.find("A1")->status, AskStatus::DeniedByUser);
  EXPECT_EQ(engine().asks.asks.find("A2")->status, AskStatus::Waiting);

  const std::vector<LogEntry> events = entries_of("second_key");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, R"({"ask_id":"A1","holder":null,"rule":"pay_over","step":"expired"})");
  EXPECT_EQ(events[0].ts, kNow);
  const std::vector<LogEntry> answers = entries_of("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].body.find(R"("ask_id":"A1")"), std::string::npos) << answers[0].body;
  EXPECT_NE(answers[0].body.find(R"("channel":"second_key")"), std::string::npos) << answers[0].body;
  EXPECT_NE(answers[0].body.find(R"("answer":"no")"), std::string::npos) << answers[0].body;
  EXPECT_GT(answers[0].seq, events[0].seq) << "the expiry is logged before the answer";

  // The saved state no longer lists the expired entry.
  auto doc = signed_doc_from_str(read_file(dir_.path() / kSecondKeyStateFile));
  ASSERT_TRUE(doc.has_value());
  // The file must equal the state built afresh from memory, so that a restart would find the same
  // entries and the same clock.
  EXPECT_EQ(doc->payload, second_key_state_payload(engine().second_key));
  EXPECT_EQ(doc->payload.find("\"A1\""), std::string::npos) << doc->payload;
}

TEST_F(HousekeepingTest, TheSecondKeyClockNeverGoesBack) {
  add_ask(waiting_ask("A1"));
  // The clock stands after the deadline although the wall clock does not.
  engine().second_key.pending["A1"] = Pending{"A1", "new_payee", kNow - 600, kNow + 50, std::nullopt};
  // Measured by the wall clock, the deadline is 50 seconds ahead; measured by the second-key
  // clock, it passed 50 seconds ago. The entry expires, because setting the system time back must
  // not lengthen a wait.
  engine().second_key.clock = kNow + 100;
  pass_at(0ms);
  EXPECT_EQ(engine().second_key.clock, kNow + 100);
  EXPECT_TRUE(engine().second_key.pending.empty());
  const std::vector<LogEntry> events = entries_of("second_key");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ts, kNow + 100) << "logged at the second-key clock";
  EXPECT_EQ(entries_of("answer").at(0).ts, kNow) << "answered at now";
}

TEST_F(HousekeepingTest, EntriesWhoseAskIsNoLongerOpenAreDropped) {
  struct Case {
    AskStatus status;
    bool kept;
  };
  // A timed-out ask keeps its entry here, although the team hub treats that status as no longer
  // open. The two steps use different rules for when an ask is finished, so changing one must not
  // be assumed to fit the other.
  const std::vector<Case> cases = {
      {AskStatus::Killed, false},   {AskStatus::DeniedByUser, false}, {AskStatus::Approved, false},
      {AskStatus::Superseded, false}, {AskStatus::Waiting, true},     {AskStatus::Held, true},
      {AskStatus::TimedOut, true},  {AskStatus::ParkedForBrief, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "B" + std::to_string(++n);
    SCOPED_TRACE(id);
    add_ask(waiting_ask(id, c.status));
    engine().second_key.pending[id] = Pending{id, "pay_over", kNow - 600, kNow + 600, std::nullopt};
  }
  // An entry without an ask is dropped in the same way as one whose ask is closed, and it must not
  // bring the step to a stop.
  engine().second_key.pending["C1"] = Pending{"C1", "pay_over", kNow - 600, kNow + 600, std::nullopt};  // no ask
  pass_at(0ms);
  n = 0;
  for (const Case& c : cases) {
    const std::string id = "B" + std::to_string(++n);
    EXPECT_EQ(engine().second_key.pending.contains(id), c.kept) << id;
  }
  EXPECT_FALSE(engine().second_key.pending.contains("C1"));
  EXPECT_TRUE(entries_of("second_key").empty()) << "dropping is not an expiry";
  EXPECT_TRUE(entries_of("answer").empty());
  auto doc = signed_doc_from_str(read_file(dir_.path() / kSecondKeyStateFile));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->payload, second_key_state_payload(engine().second_key));
}

TEST_F(HousekeepingTest, NothingRunsForTheSecondKeyWhenNothingIsPending) {
  engine().second_key.clock = kNow - 1000;
  const std::filesystem::path state_file = dir_.path() / kSecondKeyStateFile;
  const bool existed = std::filesystem::exists(state_file);
  const std::string before = existed ? read_file(state_file) : std::string();
  // The ledger is counted before the pass because the fixture's folder already holds entries; only
  // a difference would show that the pass wrote something.
  const auto log_count = read_all_log_entries(engine().log)->size();
  pass_at(0ms);
  EXPECT_EQ(engine().second_key.clock, kNow - 1000) << "the clock moves only for waiting actions";
  EXPECT_EQ(std::filesystem::exists(state_file), existed);
  if (existed) {
    EXPECT_EQ(read_file(state_file), before);
  }
  EXPECT_EQ(read_all_log_entries(engine().log)->size(), log_count);
}

// The team hub's step with a real engine and the hub thread's ends of the
// two channels held by the test in its place.
class HubStepTest : public HousekeepingTest {
 protected:
  // Two channels are made and split: the context gets the sender for asks and the receiver for
  // outcomes, and the test keeps the opposite ends. No thread is involved, so everything a pass
  // sends can be read as soon as the pass returns.
  HubStepTest() {
    auto to_hub = make_channel<HubAsk>();
    auto from_hub = make_channel<HubOutcome>();
    context_.background.team_hub = TeamHubLink{std::move(to_hub.sender), std::move(from_hub.receiver)};
    to_hub_.emplace(std::move(to_hub.receiver));
    from_hub_.emplace(std::move(from_hub.sender));
  }

  // The ids of the asks handed to the hub thread since the last look.
  std::vector<std::string> handed() {
    std::vector<std::string> ids;
    while (auto ask = to_hub_->try_recv()) ids.push_back(ask->id);
    return ids;
  }

  void set_status(const std::string& id, AskStatus status) {
    Ask ask = engine().asks.asks.at(id);
    ask.status = status;
    add_ask(ask);
  }

  // Optional so that a test can drop either end, which is how it plays a hub thread that has
  // ended.
  std::optional<ChannelReceiver<HubAsk>> to_hub_;
  std::optional<ChannelSender<HubOutcome>> from_hub_;
};

// Sets tier and reason, the two fields besides the status by which hub_step decides whether an ask
// is handed over.
Ask shared_ask(std::string id, Tier tier, RecommendationReason reason) {
  Ask a = waiting_ask(std::move(id));
  a.tier = tier;
  a.recommendation.reason = reason;
  return a;
}

TEST_F(HubStepTest, OnlyOpenLowTierAsksWithoutAnUntrustedOrUnknownValueAreHanded) {
  using R = RecommendationReason;
  struct Case {
    std::string id;
    Tier tier;
    R reason;
    AskStatus status;
    bool handed;
  };
  // Each refused case fails on a single condition or on its tier. A08 and A09 are open and
  // low-tier, so only the reason holds them back; A10 to A13 differ from A01 only in status. The
  // ids sort in the order they are added, which lets the result be compared as a list.
  const std::vector<Case> cases = {
      {"A01", Tier::Low, R::LowRisk, AskStatus::Waiting, true},
      {"A02", Tier::Low, R::ApprovedBefore, AskStatus::Held, true},
      {"A03", Tier::Low, R::OverLimit, AskStatus::ParkedForBrief, true},
      {"A04", Tier::Low, R::UnreadableCommand, AskStatus::Waiting, true},
      {"A05", Tier::MoneySend, R::LowRisk, AskStatus::Waiting, false},
      {"A06", Tier::IrreversibleFlagged, R::Irreversible, AskStatus::Waiting, false},
      {"A07", Tier::Never, R::NewAndConsequential, AskStatus::Waiting, false},
      {"A08", Tier::Low, R::ValueUnknown, AskStatus::Waiting, false},
      {"A09", Tier::Low, R::ValueFromUntrusted, AskStatus::Waiting, false},
      {"A10", Tier::Low, R::LowRisk, AskStatus::TimedOut, false},
      {"A11", Tier::Low, R::LowRisk, AskStatus::Approved, false},
      {"A12", Tier::Low, R::LowRisk, AskStatus::DeniedByUser, false},
      {"A13", Tier::Low, R::LowRisk, AskStatus::Superseded, false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Ask ask = shared_ask(c.id, c.tier, c.reason);
    ask.status = c.status;
    add_ask(ask);
    if (c.handed) expected.push_back(c.id);
  }
  EXPECT_EQ(pass_at(0ms), (std::vector<Step>{Step::Proofs, Step::Retention, Step::Agents, Step::TeamHub,
                                             Step::SecondKey}));
  EXPECT_EQ(handed(), expected);

  // What is handed is the ask's id, hash and the sealed content's text.
  add_ask(shared_ask("A14", Tier::Low, R::LowRisk));
  (void)pass_at(1000ms);
  // The first pass's asks were already taken out by handed(), and their ids are remembered as
  // sent, so the next item in the channel can only be A14.
  const std::optional<HubAsk> ask = to_hub_->try_recv();
  ASSERT_TRUE(ask.has_value());
  const Ask& stored = engine().asks.asks.at("A14");
  EXPECT_EQ(*ask, (HubAsk{"A14", stored.action_hash,
                          R"({"agent":"claude-code","cwd":"/work","tool":"mcp__gmail__send","what":"send it"})"}));
}

TEST_F(HubStepTest, AnAskIsHandedOnceAndAgainOnlyAfterLeavingTheOpenStatuses) {
  add_ask(shared_ask("A1", Tier::Low, RecommendationReason::LowRisk));
  struct Case {
    std::chrono::milliseconds at;
    std::function<void()> before;
    std::vector<std::string> handed;
  };
  // A sweep does both halves: it forgets ids that are no longer open, then hands over what is not
  // yet remembered. A1 is handed again at 4,000 ms because the sweep at 3,000 ms saw it timed out
  // and forgot it. A2 was added at 1,500 ms, 500 ms after the last sweep, and so waits until 2,000
  // ms.
  const std::vector<Case> cases = {
      {0ms, [] {}, {"A1"}},
      {1000ms, [] {}, {}},
      // The sweep runs at most once a second: a new ask waits for it.
      {1500ms, [&] { add_ask(shared_ask("A2", Tier::Low, RecommendationReason::LowRisk)); }, {}},
      {1999ms, [] {}, {}},
      {2000ms, [] {}, {"A2"}},
      // Timed out and back: handed again, once.
      {3000ms, [&] { set_status("A1", AskStatus::TimedOut); }, {}},
      {4000ms, [&] { set_status("A1", AskStatus::Held); }, {"A1"}},
      {5000ms, [] {}, {}},
      // Still open all along (waiting to held): not handed again.
      {6000ms, [&] { set_status("A2", AskStatus::Held); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    c.before();
    (void)pass_at(c.at);
    EXPECT_EQ(handed(), c.handed);
  }
  EXPECT_EQ(housekeeping_.state().hub_sent, (std::set<std::string>{"A1", "A2"}));
}

TEST_F(HubStepTest, OutcomesAreAnswersFromTheTeamWhileTheAskIsOpen) {
  using K = HubOutcome::Kind;
  struct Case {
    std::string id;
    AskStatus before;
    K kind;
    AskStatus after;
  };
  const std::vector<Case> cases = {
      {"A1", AskStatus::Waiting, K::Approved, AskStatus::Approved},
      {"A2", AskStatus::Held, K::Denied, AskStatus::DeniedByUser},
      {"A3", AskStatus::ParkedForBrief, K::Expired, AskStatus::DeniedByUser},
      // Late outcomes change nothing.
      {"A4", AskStatus::DeniedByUser, K::Approved, AskStatus::DeniedByUser},
      {"A5", AskStatus::Approved, K::Denied, AskStatus::Approved},
      {"A6", AskStatus::TimedOut, K::Approved, AskStatus::TimedOut},
      {"A7", AskStatus::Killed, K::Approved, AskStatus::Killed},
  };
  for (const Case& c : cases) add_ask(waiting_ask(c.id, c.before));
  // Nothing is handed: the asks take part only through their outcomes.
  for (const Case& c : cases) {
    // hub_step reads only the kind and the ask's id. Expired is treated like Denied, since
    // anything other than Approved is recorded as a no.
    HubOutcome outcome{c.kind, c.id, c.kind == K::Approved ? "ana" : ""};
    ASSERT_TRUE(from_hub_->send(outcome));
  }
  ASSERT_TRUE(from_hub_->send(HubOutcome{K::Approved, "A99", "ana"}));  // no such ask
  (void)pass_at(0ms);
  for (const Case& c : cases) {
    EXPECT_EQ(engine().asks.asks.at(c.id).status, c.after) << c.id;
  }
  const std::vector<LogEntry> answers = entries_of("answer");
  // Eight outcomes were sent, but only A1 to A3 were open. The four late ones and the unknown A99
  // must leave no answer in the ledger.
  ASSERT_EQ(answers.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"A1", "yes"}, {"A2", "no"}, {"A3", "no"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& body = answers[i].body;
    EXPECT_NE(body.find(R"("ask_id":")" + expected[i].first + "\""), std::string::npos) << body;
    EXPECT_NE(body.find(R"("answer":")" + expected[i].second + "\""), std::string::npos) << body;
    EXPECT_NE(body.find(R"("channel":"team")"), std::string::npos) << body;
  }
  // A yes is a one-time approval of that very action.
  const Ask& approved = engine().asks.asks.at("A1");
  EXPECT_TRUE(std::any_of(engine().asks.approvals.begin(), engine().asks.approvals.end(),
                          [&](const Approval& a) { return a.action_hash == approved.action_hash; }));

  // The same outcome again, now that the ask is answered: nothing changes.
  ASSERT_TRUE(from_hub_->send(HubOutcome{K::Denied, "A1", ""}));
  (void)pass_at(250ms);
  // Outcomes are taken from the channel in every pass, before the once-a-second check, so this one
  // was read at 250 ms although no sweep was due. It was dropped because A1 is already approved.
  EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::Approved);
  EXPECT_EQ(entries_of("answer").size(), 3u);
}

TEST_F(HubStepTest, AHubThreadThatIsGoneChangesNothingForTheLoop) {
  add_ask(shared_ask("A1", Tier::Low, RecommendationReason::LowRisk));
  to_hub_.reset();
  from_hub_.reset();
  EXPECT_EQ(pass_at(0ms), (std::vector<Step>{Step::Proofs, Step::Retention, Step::Agents, Step::TeamHub,
                                             Step::SecondKey}));
  // The id is remembered before the send, and the send's result is ignored. With the receiver
  // gone, A1 therefore counts as handed and is not offered again in each sweep while it stays
  // open.
  EXPECT_EQ(housekeeping_.state().hub_sent, (std::set<std::string>{"A1"}));
}

TEST_F(HousekeepingTest, RetentionPrunesTheBrokersCopiesOnlyWhileItRunsAndAtMostDaily) {
  // Builds a saved copy as a signed document. The same id and time must give an equal document
  // each time, because the expectations below build it again and do not keep the first one.
  const auto copy_at = [](std::string_view id, std::int64_t ts) {
    Json record = Json::object();
    record.set("id", id);
    record.set("ts", ts);
    return sign_canonical(korva::testing::test_owner_key(), canonical_json(record));
  };
  const std::filesystem::path record = retention_json_path(dir_.path());

  // No broker: the offer comes, nothing is pruned and nothing is written.
  write_file(dir_ / "copies.json", copies_to_text({copy_at("old", kNow - kKeepSecs - 1)}));
  pass_at(0ms);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(read_file(dir_ / "copies.json"), copies_to_text({copy_at("old", kNow - kKeepSecs - 1)}));

  // With the broker's store the next offer prunes it and records the step.
  std::shared_ptr<CopyStore> store = open_copy_store(dir_.path(), "");
  ASSERT_EQ(store->docs.size(), 1u);
  store->docs.push_back(copy_at("new", kNow));
  context_.background.broker = BrokerHandle{store};
  const std::int64_t first = kNow + 60;
  wall_.set(first);
  // Retention was last offered at 0 ms, even though nothing could be pruned then, so the next
  // offer comes at exactly 60,000 ms.
  pass_at(60000ms);
  EXPECT_EQ(store->docs, std::vector<SignedDoc>{copy_at("new", kNow)});
  EXPECT_EQ(read_file(dir_ / "copies.json"), copies_to_text(store->docs));
  EXPECT_EQ(read_file(record), retention_state_text({1, first}));

  // Offers within the day change nothing, even with an old copy added.
  store->docs.insert(store->docs.begin(), copy_at("late", first - kKeepSecs - 10));
  // One second short of a day after the recorded prune. The interval on the monotonic clock has
  // passed and the step is offered, but the daily limit, measured on the wall clock, still holds
  // it back.
  wall_.set(first + 86'399);
  pass_at(120000ms);
  EXPECT_EQ(store->docs.size(), 2u);
  EXPECT_EQ(read_file(record), retention_state_text({1, first}));

  // Before the interval has passed again the step is not even offered.
  wall_.set(first + 86'400);
  // Now the day is over, but only 30 seconds have passed since the offer at 120,000 ms. The prune
  // waits for the pass at 180,000 ms: both clocks have to agree.
  pass_at(150000ms);
  EXPECT_EQ(store->docs.size(), 2u);
  pass_at(180000ms);
  EXPECT_EQ(store->docs, std::vector<SignedDoc>{copy_at("new", kNow)});
  EXPECT_EQ(read_file(record), retention_state_text({1, first + 86'400}));
}

// New lasting effects stay journal lines until the journal is long; then a
// pass, not a decision, folds them into effects.json and empties it.
TEST_F(HousekeepingTest, ALongEffectsJournalIsFoldedIntoEffectsJson) {
  const std::filesystem::path json = dir_.path() / "effects.json";
  const std::filesystem::path journal = dir_.path() / "effects.journal";
  LastingEffects& effects = engine().effects;
  for (std::size_t i = 0; i < kEffectsJournalCompactLines; ++i) {
    ASSERT_TRUE(add_lasting_effect(effects, "claude-code", "shell", Effect::Lasting, std::nullopt, 1, kNow));
    ASSERT_TRUE(append_effect_journal(effects, effects.list.back(), dir_.path()));
    // After this append the journal is one line short of the limit, since i counts from zero: with
    // a limit of 100, i is 98 and 99 lines are written. The last round then adds the line that
    // makes the fold due.
    if (i + 2 == kEffectsJournalCompactLines) {
      (void)pass_at(0ms);
      EXPECT_FALSE(std::filesystem::exists(json)) << "folded before it was due";
    }
  }
  // A fold that fails (effects.json cannot be written, as on a full disk)
  // is not tried again in every pass.
  fail_writes_for_tests(json, ENOSPC);
  (void)pass_at(250ms);
  // The failed attempt at 250 ms starts the retry interval. Writing works again at 500 ms, yet the
  // fold waits until 60,250 ms, exactly 60 seconds after the failure.
  EXPECT_FALSE(std::filesystem::exists(json));
  fail_writes_for_tests(json, 0);
  (void)pass_at(500ms);
  EXPECT_FALSE(std::filesystem::exists(json)) << "tried again in the next pass";
  (void)pass_at(60250ms);
  EXPECT_EQ(read_file(json), effects_to_text(effects.list));
  EXPECT_EQ(read_file(journal), "");
  // The line count has to return to zero along with the emptied file, because it is what tells a
  // later pass whether the journal is long again.
  EXPECT_EQ(effects.journal_lines, 0u);
}

}  // namespace
}  // namespace korva
