#include "core/engine/ask_wait.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

constexpr std::int64_t kT = 1'700'000'000;

Ask waiting_ask(std::string id, WaitSettings wait, std::uint16_t created_minute, std::int64_t surface_delay = 0) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = "claude-code";
  a.action_hash = std::string(64, 'a');
  a.created_ts = kT;
  a.created_minute = created_minute;
  a.surface_at_ts = kT + surface_delay;
  a.wait = wait;
  a.status = AskStatus::Waiting;
  return a;
}

AsksStore open_store(const TempDir& dir) {
  auto store = open_asks_db(dir / "asks.db");
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return std::move(*store);
}

TEST(AskWait, SecondsOfEachChoice) {
  struct Case {
    WaitChoice choice;
    std::uint16_t start;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {WaitChoice::of(WaitChoiceKind::Secs30), 0, 30},
      {WaitChoice::of(WaitChoiceKind::Min2), 0, 120},
      {WaitChoice::of(WaitChoiceKind::Min5), 0, 300},
      {WaitChoice::of(WaitChoiceKind::Min15), 0, 900},
      {WaitChoice::of(WaitChoiceKind::Hour1), 0, 3600},
      {WaitChoice::of(WaitChoiceKind::Hour4), 0, 14400},
      {WaitChoice::of(WaitChoiceKind::UntilAnswered), 0, std::nullopt},
      {WaitChoice::custom_secs(0), 0, 0},
      {WaitChoice::custom_secs(4294967295u), 0, 4294967295u},
      {WaitChoice::until_minute_of_day(600), 540, 3600},
      {WaitChoice::until_minute_of_day(600), 600, 86400},  // same minute: a full day, never 0
      {WaitChoice::until_minute_of_day(60), 1380, 7200},   // across midnight
      {WaitChoice::until_minute_of_day(1440 + 60), 1380 + 1440, 7200},  // both taken mod 1440
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask_wait_seconds(c.choice, c.start), c.seconds)
        << wait_choice_kind_name(c.choice.kind) << " " << c.choice.value << " from " << c.start;
  }
}

TEST(AskWait, SweepStatusesOverTime) {
  const WaitSettings min5{WaitChoice::of(WaitChoiceKind::Min5), OnTimeout::deny()};
  const WaitSettings hour1_hold_7{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::hold_until_minute_of_day(420)};
  // The wait of an hour from 05:30 runs out at 06:30; holding until 06:30
  // holds for a full day.
  const WaitSettings hour1_hold_630{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::hold_until_minute_of_day(390)};
  const WaitSettings forever{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::hold_until_minute_of_day(1)};
  const WaitSettings zero{WaitChoice::custom_secs(0), OnTimeout::deny()};
  const WaitSettings until_600{WaitChoice::until_minute_of_day(600), OnTimeout::deny()};
  // Surfacing 90 s after creation at minute 1439 is minute 0, so a wait
  // until minute 1 lasts 60 s (from 1439 it would last 120 s).
  const WaitSettings until_1{WaitChoice::until_minute_of_day(1), OnTimeout::deny()};

  struct Case {
    WaitSettings wait;
    std::uint16_t created_minute;
    std::int64_t surface_delay;
    std::int64_t elapsed;  // since surfacing
    AskStatus expected;
  };
  const std::vector<Case> cases = {
      {min5, 0, 0, 299, AskStatus::Waiting},
      {min5, 0, 0, 300, AskStatus::TimedOut},
      {hour1_hold_7, 330, 0, 3599, AskStatus::Waiting},
      {hour1_hold_7, 330, 0, 3600, AskStatus::Held},
      {hour1_hold_7, 330, 0, 5399, AskStatus::Held},
      {hour1_hold_7, 330, 0, 5400, AskStatus::TimedOut},
      {hour1_hold_630, 330, 0, 3600 + 86399, AskStatus::Held},
      {hour1_hold_630, 330, 0, 3600 + 86400, AskStatus::TimedOut},
      {forever, 0, 0, 10'000'000, AskStatus::Waiting},
      {zero, 0, 0, 0, AskStatus::TimedOut},
      {until_600, 600, 0, 86399, AskStatus::Waiting},
      {until_600, 600, 0, 86400, AskStatus::TimedOut},
      {until_1, 1439, 90, 59, AskStatus::Waiting},
      {until_1, 1439, 90, 60, AskStatus::TimedOut},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Only the status is looked at here; the rows are checked below.
    auto store_or = open_asks_db(":memory:");
    ASSERT_TRUE(store_or);
    AsksStore store = std::move(*store_or);
    Ask a = waiting_ask("A1", c.wait, c.created_minute, c.surface_delay);
    store.asks.emplace(a.id, a);
    ASSERT_TRUE(update_ask_timeouts(store, a.surface_at_ts + c.elapsed));
    EXPECT_EQ(store.asks.at("A1").status, c.expected) << "case " << i;
  }
}

TEST(AskWait, SweepSavesChangesAndLeavesOtherAsksAlone) {
  TempDir dir;
  AsksStore store = open_store(dir);
  const WaitSettings min5{WaitChoice::of(WaitChoiceKind::Min5), OnTimeout::deny()};
  Ask due = waiting_ask("A1", min5, 0);
  Ask not_yet = waiting_ask("A2", min5, 0, /*surface_delay=*/100'000);  // held back for the night
  Ask parked = waiting_ask("A3", min5, 0);
  parked.status = AskStatus::ParkedForBrief;
  Ask answered = waiting_ask("A4", min5, 0);
  answered.status = AskStatus::Approved;
  Ask timed_out = waiting_ask("A5", WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()}, 0);
  timed_out.status = AskStatus::TimedOut;
  for (const Ask& a : {due, not_yet, parked, answered, timed_out}) store.asks.emplace(a.id, a);

  ASSERT_TRUE(update_ask_timeouts(store, kT + 50'000));
  EXPECT_EQ(store.asks.at("A1").status, AskStatus::TimedOut);
  EXPECT_EQ(store.asks.at("A2").status, AskStatus::Waiting);
  EXPECT_EQ(store.asks.at("A3").status, AskStatus::ParkedForBrief);
  EXPECT_EQ(store.asks.at("A4").status, AskStatus::Approved);
  EXPECT_EQ(store.asks.at("A5").status, AskStatus::TimedOut);  // later sweeps never reopen it

  // Only the changed ask was written.
  AsksStore reopened = open_store(dir);
  ASSERT_EQ(reopened.asks.size(), 1u);
  EXPECT_EQ(reopened.asks.at("A1").status, AskStatus::TimedOut);
}

TEST(AskWait, FailedSaveStopsTheSweepAndKeepsEarlierChanges) {
  TempDir dir;
  AsksStore store = open_store(dir);
  const WaitSettings zero{WaitChoice::custom_secs(0), OnTimeout::deny()};
  for (const auto* id : {"A1", "A2", "A3"}) store.asks.emplace(id, waiting_ask(id, zero, 0));
  ASSERT_TRUE(store.db.exec(
      "CREATE TRIGGER no_a2 BEFORE INSERT ON asks WHEN NEW.id='A2' BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  auto result = update_ask_timeouts(store, kT);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AsksError::Kind::Db);
  EXPECT_EQ(store.asks.at("A1").status, AskStatus::TimedOut);
  EXPECT_EQ(store.asks.at("A2").status, AskStatus::Waiting);
  EXPECT_EQ(store.asks.at("A3").status, AskStatus::Waiting);
}

TEST(AskWait, ChangedWaitTakesEffectAtTheNextSweep) {
  TempDir dir;
  AsksStore store = open_store(dir);
  const WaitSettings hold{WaitChoice::of(WaitChoiceKind::Min5), OnTimeout::hold_until_minute_of_day(100)};
  store.asks.emplace("A1", waiting_ask("A1", hold, 0));
  ASSERT_TRUE(update_ask_timeouts(store, kT + 300));
  ASSERT_EQ(store.asks.at("A1").status, AskStatus::Held);

  const WaitSettings longer{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::deny()};
  ASSERT_TRUE(set_ask_wait(store, "A1", longer));
  EXPECT_EQ(store.asks.at("A1").status, AskStatus::Held);  // left to the sweep
  EXPECT_EQ(store.asks.at("A1").wait, longer);
  ASSERT_TRUE(update_ask_timeouts(store, kT + 301));
  EXPECT_EQ(store.asks.at("A1").status, AskStatus::Waiting);
  EXPECT_EQ(open_store(dir).asks.at("A1").wait, longer);
}

TEST(AskWait, WaitChangeRefusals) {
  TempDir dir;
  AsksStore store = open_store(dir);
  const WaitSettings any{WaitChoice::of(WaitChoiceKind::Min2), OnTimeout::deny()};
  EXPECT_EQ(set_ask_wait(store, "A404", any).error().text(), "UnknownAsk");
  for (AskStatus status : {AskStatus::TimedOut, AskStatus::Approved, AskStatus::Killed, AskStatus::Superseded}) {
    Ask a = waiting_ask("A1", any, 0);
    a.status = status;
    store.asks.insert_or_assign("A1", a);
    auto result = set_ask_wait(store, "A1", WaitSettings{});
    ASSERT_FALSE(result) << ask_status_name(status);
    EXPECT_EQ(result.error().text(), "AlreadyAnswered");
  }
  Ask parked = waiting_ask("A2", any, 0);
  parked.status = AskStatus::ParkedForBrief;
  store.asks.emplace("A2", parked);
  EXPECT_TRUE(set_ask_wait(store, "A2", WaitSettings{}));
}

}  // namespace
}  // namespace korva
