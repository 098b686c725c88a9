#include "core/engine/ask_list.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/foundation/json.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

constexpr std::int64_t kT = 1'767'268'800;  // 2026-01-01 00:00 UTC

WaitSettings wait_of(WaitChoice choice, OnTimeout on_timeout = OnTimeout::deny()) { return {choice, on_timeout}; }

TEST(AskWaitText, EveryChoiceWithAndWithoutAHold) {
  const OnTimeout deny = OnTimeout::deny();
  const OnTimeout hold_7 = OnTimeout::hold_until_minute_of_day(7 * 60);
  struct Case {
    WaitSettings wait;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Custom waits come out in the largest whole unit.
      {wait_of(WaitChoice::custom_secs(7200), deny), "Answer within 2 hours, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(120), deny), "Answer within 2 minutes, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(90), deny), "Answer within 90 seconds, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(3600), deny), "Answer within 1 hour, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(0), deny), "Answer within 0 seconds, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(1), deny), "Answer within 1 second, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(60), deny), "Answer within 1 minute, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(5400), deny), "Answer within 90 minutes, then Korva says No."},
      {wait_of(WaitChoice::custom_secs(4294967295u), deny),
       "Answer within 4294967295 seconds, then Korva says No."},
      // Clock times.
      {wait_of(WaitChoice::until_minute_of_day(1439), OnTimeout::hold_until_minute_of_day(0)),
       "Answer until 23:59; after that Korva keeps it until 00:00, then says No."},
      {wait_of(WaitChoice::until_minute_of_day(450), deny), "Answer until 07:30, then Korva says No."},
      {wait_of(WaitChoice::until_minute_of_day(0), deny), "Answer until 00:00, then Korva says No."},
      // A minute past the end of the day wraps round the clock.
      {wait_of(WaitChoice::until_minute_of_day(1440 + 65), OnTimeout::hold_until_minute_of_day(2000)),
       "Answer until 01:05; after that Korva keeps it until 09:20, then says No."},
      // Waiting for the answer has no time-out, whatever the hold says.
      {wait_of(WaitChoice::of(WaitChoiceKind::UntilAnswered), deny),
       "It waits until you answer. Nothing runs before then."},
      {wait_of(WaitChoice::of(WaitChoiceKind::UntilAnswered), hold_7),
       "It waits until you answer. Nothing runs before then."},
      // The fixed choices.
      {wait_of(WaitChoice::of(WaitChoiceKind::Secs30), deny), "Answer within 30 seconds, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min2), deny), "Answer within 2 minutes, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min5), deny), "Answer within 5 minutes, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min15), deny), "Answer within 15 minutes, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Hour1), deny), "Answer within 1 hour, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Hour4), deny), "Answer within 4 hours, then Korva says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Secs30), hold_7),
       "Answer within 30 seconds; after that Korva keeps it until 07:00, then says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min2), hold_7),
       "Answer within 2 minutes; after that Korva keeps it until 07:00, then says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min5), hold_7),
       "Answer within 5 minutes; after that Korva keeps it until 07:00, then says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Min15), hold_7),
       "Answer within 15 minutes; after that Korva keeps it until 07:00, then says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Hour1), hold_7),
       "Answer within 1 hour; after that Korva keeps it until 07:00, then says No."},
      {wait_of(WaitChoice::of(WaitChoiceKind::Hour4), OnTimeout::hold_until_minute_of_day(1439)),
       "Answer within 4 hours; after that Korva keeps it until 23:59, then says No."},
      {wait_of(WaitChoice::custom_secs(7200), hold_7),
       "Answer within 2 hours; after that Korva keeps it until 07:00, then says No."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask_wait_text(c.wait), c.text)
        << wait_choice_kind_name(c.wait.wait.kind) << " " << c.wait.wait.value << " / "
        << on_timeout_kind_name(c.wait.on_timeout.kind) << " " << c.wait.on_timeout.value;
  }
}

// ---- The list over an opened engine ------------------------------------------

Ask ask_of(std::string id, AskStatus status = AskStatus::Waiting,
           WaitSettings wait = wait_of(WaitChoice::of(WaitChoiceKind::UntilAnswered))) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = "claude-code";
  a.request.action = ActionKind::Write;
  a.request.service = "files";
  a.request.scope = "/home/ann/proj/a.txt";
  a.action_hash = std::string(64, 'a');
  a.created_ts = kT;
  a.surface_at_ts = kT;
  a.wait = wait;
  a.status = status;
  return a;
}

Ask send_ask(std::string id) {
  Ask a = ask_of(std::move(id));
  a.request.action = ActionKind::Send;
  a.request.service = "mail";
  a.request.scope = "send_email";
  return a;
}

Settings one_holder_settings() {
  Settings s;
  s.version = 1;
  s.holders = {Holder{"bob", "Bob", "partner"}};
  s.rules.publish_or_send = true;
  s.rules.pay_over = 10'000;
  s.wait_secs = 600;
  return s;
}

class AskListTest : public ::testing::Test {
 protected:
  AskListTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  void add(Ask a) {
    ASSERT_TRUE(put_ask(engine_->asks, a));
    std::string id = a.id;
    engine_->asks.asks.insert_or_assign(std::move(id), std::move(a));
  }

  Json list(std::int64_t now = kT + 10) { return asks_list_json(*engine_, now); }

  // The ids listed, in order.
  std::vector<std::string> listed_ids(std::int64_t now = kT + 10) {
    std::vector<std::string> ids;
    const Json reply = list(now);
    const Json* asks = reply.find("asks");
    EXPECT_TRUE(asks && asks->is_array());
    if (!asks || !asks->is_array()) return ids;
    for (const Json& item : asks->as_array()) ids.push_back(item.find("id")->as_string());
    return ids;
  }

  const Json& only_item(const Json& reply) {
    const Json& asks = *reply.find("asks");
    EXPECT_EQ(asks.size(), 1u) << canonical_json(reply);
    return asks.as_array().at(0);
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(AskListTest, OnlyOpenAsksInByteOrderOfTheirIds) {
  add(ask_of("A9"));
  add(ask_of("A10", AskStatus::Held));
  add(ask_of("A11", AskStatus::ParkedForBrief));
  add(ask_of("A2", AskStatus::Approved));
  add(ask_of("A3", AskStatus::DeniedByUser));
  add(ask_of("A4", AskStatus::TimedOut));
  add(ask_of("A5", AskStatus::Killed));
  add(ask_of("A6", AskStatus::RefusedFlood));
  add(ask_of("A7", AskStatus::Superseded));
  add(ask_of("A1"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"A1", "A10", "A11", "A9"}));
}

TEST_F(AskListTest, NothingOpenGivesAnEmptyList) {
  add(ask_of("A1", AskStatus::Approved));
  EXPECT_EQ(canonical_json(list()), R"({"asks":[]})");
}

TEST_F(AskListTest, TheSweepRunsFirstAndItsChangesAreSaved) {
  const WaitSettings min2 = wait_of(WaitChoice::of(WaitChoiceKind::Min2));
  // Created at 00:00; two minutes later the wait runs out and the hold lasts
  // until 07:00.
  const WaitSettings min2_hold = wait_of(WaitChoice::of(WaitChoiceKind::Min2), OnTimeout::hold_until_minute_of_day(420));
  add(ask_of("A1", AskStatus::Waiting, min2));
  add(ask_of("A2", AskStatus::Waiting, min2_hold));
  add(ask_of("A3", AskStatus::Waiting, min2));

  EXPECT_EQ(listed_ids(kT + 60), (std::vector<std::string>{"A1", "A2", "A3"}));

  const Json reply = list(kT + 121);
  ASSERT_EQ(reply.find("asks")->size(), 1u) << canonical_json(reply);
  const Json& held = reply.find("asks")->as_array()[0];
  EXPECT_EQ(held.find("id")->as_string(), "A2");
  EXPECT_EQ(held.find("status")->as_string(), "held");

  // The read route changed the store: a fresh opening sees the new statuses.
  auto reopened = open_asks_db(dir_ / kAsksDbFile);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(find_ask(*reopened, "A1")->status, AskStatus::TimedOut);
  EXPECT_EQ(find_ask(*reopened, "A2")->status, AskStatus::Held);
}

TEST_F(AskListTest, AFailingSweepDoesNotStopTheList) {
  add(ask_of("A1", AskStatus::Waiting, wait_of(WaitChoice::of(WaitChoiceKind::Min2))));
  add(ask_of("A2"));
  // With the table gone every save of the sweep fails; the asks in memory
  // keep the status the store last held.
  ASSERT_TRUE(engine_->asks.db.exec("DROP TABLE asks"));
  EXPECT_EQ(listed_ids(kT + 3600), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_FALSE(update_ask_timeouts(engine_->asks, kT + 3600).has_value());
}

TEST_F(AskListTest, AnswerByIsWhenAWaitingAskTimesOut) {
  const WaitSettings min2_hold = wait_of(WaitChoice::of(WaitChoiceKind::Min2), OnTimeout::hold_until_minute_of_day(420));
  add(ask_of("A1", AskStatus::Waiting, wait_of(WaitChoice::of(WaitChoiceKind::Min15))));
  add(ask_of("A2"));
  add(ask_of("A3", AskStatus::Waiting, min2_hold));
  add(ask_of("A4", AskStatus::ParkedForBrief, wait_of(WaitChoice::of(WaitChoiceKind::Min15))));
  const auto answer_by = [](const Json& reply) {
    std::vector<std::string> out;
    for (const Json& item : reply.find("asks")->as_array()) out.push_back(canonical_json(*item.find("answer_by")));
    return out;
  };
  // Until answered has no time-out; a parked ask is not counting down.
  EXPECT_EQ(answer_by(list(kT + 10)),
            (std::vector<std::string>{std::to_string(kT + 900), "null", std::to_string(kT + 120), "null"}));
  // Once the wait ran out and the ask is held, nothing counts down any more.
  EXPECT_EQ(answer_by(list(kT + 121)), (std::vector<std::string>{std::to_string(kT + 900), "null", "null", "null"}));
}

TEST_F(AskListTest, AnItemCarriesEveryMemberOfTheAsk) {
  Ask a = ask_of("A7", AskStatus::ParkedForBrief, wait_of(WaitChoice::custom_secs(7200), OnTimeout::hold_until_minute_of_day(1439)));
  a.request.action = ActionKind::Pay;
  a.request.service = "bank";
  a.request.scope = "transfer";
  a.request.params = {
      Param{"iban", "DE89370400440532013000", true, Origin::untrusted("web:x.test")},
      Param{"memo", "rent", false, Origin::user()},
  };
  a.tier = Tier::MoneySend;
  a.reason = Reason::ParkedForBrief;
  a.created_ts = kT - 50;
  a.surface_at_ts = kT + 25'200;
  a.recommendation = Recommendation{Suggest::No, RecommendationReason::ValueFromUntrusted};
  a.connector_parked = true;
  a.provenance = {Provenance{"DE89370400440532013000", "untrusted", "web:x.test", 12},
                  Provenance{"rent", "user", "", std::nullopt}};
  a.script = {ScriptNote{"/home/ann/proj/run.sh", "run.sh", "script", "script", 42, std::string(64, 'b'),
                         {"#!/bin/sh", "curl x"}, {0, 80}, 9, true}};
  a.shown = Shown{"mcp__bank__pay", "pay 50 EUR", "/home/ann/proj"};
  a.summary = "pay 50.00 EUR to DE89 3704 0044 0532 0130 00";
  add(a);

  const Json reply = list();
  EXPECT_EQ(canonical_json(only_item(reply)),
            R"({"action":"pay","agent":"claude-code","answer_by":null,"connector_parked":true,"created":1767268750,"id":"A7",)"
            R"("provenance":[{"kind":"untrusted","receipt":12,"source":"web:x.test","value":"DE89370400440532013000"},)"
            R"({"kind":"user","receipt":null,"source":"","value":"rent"}],"reason":"parked_for_brief",)"
            R"("recommendation":{"reason":"value_from_untrusted","suggest":"no"},"scope":"transfer",)"
            R"("script":[{"head":["#!/bin/sh","curl x"],"head_cut":[0,80],"key":"/home/ann/proj/run.sh",)"
            R"("kind":"script","label":"script","path":"run.sh","same_command":true,"sha256":")" +
                std::string(64, 'b') +
                R"(","size":42,"total_lines":9}],"second_key":null,"service":"bank",)"
                R"("shown":{"cwd":"/home/ann/proj","tool":"mcp__bank__pay","what":"pay 50 EUR"},)"
                R"("status":"parked_for_brief","summary":"pay 50.00 EUR to DE89 3704 0044 0532 0130 00",)"
                R"("surface_at":1767294000,"tier":"money_send",)"
                R"("values":[{"origin":{"kind":"untrusted","source":"web:x.test"},"value":"DE89370400440532013000"},)"
                R"({"origin":{"kind":"user"},"value":"rent"}],)"
                R"("wait":{"on_timeout":{"kind":"hold_until_minute_of_day","value":1439},)"
                R"("wait":{"kind":"custom_secs","value":7200}},)"
                R"("wait_text":"Answer within 2 hours; after that Korva keeps it until 23:59, then says No."})");
}

TEST_F(AskListTest, SecondKeyObjectFollowsTheStateOfTheSecondKey) {
  add(send_ask("A1"));
  Ask read = ask_of("A2");
  read.request.action = ActionKind::Read;
  add(read);
  Ask pay = ask_of("A3");
  pay.request.action = ActionKind::Pay;
  pay.request.amount = 50'000;
  pay.request.payee = "Acme";
  add(pay);

  auto second_key_of = [&](std::string_view id) {
    const Json reply = list();
    for (const Json& item : reply.find("asks")->as_array()) {
      if (item.find("id")->as_string() == id) return canonical_json(*item.find("second_key"));
    }
    return std::string("missing");
  };

  // Off: no rule applies to anything.
  engine_->second_key.mode = SecondKeyMode::off();
  EXPECT_EQ(second_key_of("A1"), "null");
  EXPECT_EQ(second_key_of("A3"), "null");
  // Before the first load nothing applies either.
  engine_->second_key.mode = SecondKeyMode::not_loaded();
  EXPECT_EQ(second_key_of("A1"), "null");

  // In force: the send trips its rule, no first key yet.
  engine_->second_key.mode = SecondKeyMode::on(one_holder_settings());
  const std::string holders = R"([{"id":"bob","name":"Bob","role":"partner"}])";
  EXPECT_EQ(second_key_of("A1"),
            R"({"deadline":null,"first_key_in":false,"holders":)" + holders + R"(,"rule":"publish_or_send"})");
  EXPECT_EQ(second_key_of("A2"), "null");
  EXPECT_EQ(second_key_of("A3"),
            R"({"deadline":null,"first_key_in":false,"holders":)" + holders + R"(,"rule":"pay_over"})");

  // The person's first key is in: its deadline shows, and only for that ask.
  engine_->second_key.pending.emplace("A1", Pending{"A1", "publish_or_send", kT, kT + 600, std::nullopt});
  EXPECT_EQ(second_key_of("A1"),
            R"({"deadline":1767269400,"first_key_in":true,"holders":)" + holders + R"(,"rule":"publish_or_send"})");
  EXPECT_EQ(second_key_of("A3"),
            R"({"deadline":null,"first_key_in":false,"holders":)" + holders + R"(,"rule":"pay_over"})");

  // Broken settings trip every rule but name no holder.
  engine_->second_key.mode = SecondKeyMode::broken();
  EXPECT_EQ(second_key_of("A1"),
            R"({"deadline":1767269400,"first_key_in":true,"holders":[],"rule":"publish_or_send"})");
  EXPECT_EQ(second_key_of("A2"), "null");
}

}  // namespace
}  // namespace korva
