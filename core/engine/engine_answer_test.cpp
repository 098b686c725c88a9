#include "core/engine/engine_answer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ask_wait.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::read_file;
using korva::testing::TempDir;

constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 00:00 UTC

Request send_request(std::string_view to) {
  Request r;
  r.agent_id = "claude-code";
  r.action = ActionKind::Send;
  r.service = "gmail";
  r.scope = "inbox/";
  r.params = {Param{"to", std::string(to), true, Origin::user()}};
  r.destination = std::string(to);
  r.now_unix = kNow - 60;
  return r;
}

Request pay_request(std::int64_t amount, std::string_view payee) {
  Request r;
  r.agent_id = "claude-code";
  r.action = ActionKind::Pay;
  r.service = "bank";
  r.scope = "payments/";
  r.amount = amount;
  r.currency = "EUR";
  r.payee = std::string(payee);
  r.params = {Param{"iban", "RO49AAAA1B31007593840000", true, Origin::user()}};
  r.now_unix = kNow - 60;
  return r;
}

Ask make_ask(std::string id, Request request, AskStatus status = AskStatus::Waiting) {
  Ask a;
  a.id = std::move(id);
  a.request = std::move(request);
  a.action_hash = action_hash(a.request);
  a.status = status;
  a.created_ts = kNow - 60;
  a.surface_at_ts = kNow - 60;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Min15), OnTimeout::deny()};
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"mcp__gmail__send", "send it", "/work"};
  return a;
}

Settings pay_over_settings(std::int64_t limit, std::int64_t wait_secs) {
  Settings s;
  s.version = 1;
  s.holders = {Holder{"ana", "Ana", ""}};
  s.rules.pay_over = limit;
  s.wait_secs = wait_secs;
  return s;
}

class EngineAnswerTest : public ::testing::Test {
 protected:
  EngineAnswerTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  void add(const Ask& ask) {
    ASSERT_TRUE(put_ask(engine_->asks, ask));
    engine_->asks.asks.insert_or_assign(ask.id, ask);
  }

  const Ask& ask(std::string_view id) { return *engine_->asks.asks.find(id); }

  std::vector<Json> bodies_of(std::string_view kind) {
    std::vector<Json> out;
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    for (const LogEntry& e : all.value_or(std::vector<LogEntry>{})) {
      if (e.kind == kind) out.push_back(parse_json(e.body).value());
    }
    return out;
  }

  // The payload of the signed second-key state file.
  std::string saved_state_payload() {
    auto doc = signed_doc_from_str(read_file(dir_.path() / "second_key_state.json"));
    EXPECT_TRUE(doc.has_value());
    return doc ? doc->payload : std::string();
  }

  static std::string member_text(const Json& body, std::string_view name) {
    const Json* v = body.find(name);
    if (v == nullptr) return "<absent>";
    return v->is_string() ? v->as_string() : json_compact(*v);
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineAnswerTest, ChannelIsKeptOnlyWhenItIsAKnownOneWrittenExactly) {
  const struct {
    std::string_view given;
    std::string_view recorded;
  } cases[] = {
      {"app", "app"},   {"notice", "notice"}, {"cli", "cli"},  {"phone", "phone"}, {"team", "team"},
      {"App", "app"},   {"", "app"},          {"TEAM", "app"}, {"cli ", "app"},    {"desktop", "app"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A recipient of its own per ask, so no ask is a twin of another.
    const std::string id = "A" + std::to_string(++n);
    add(make_ask(id, send_request("p" + std::to_string(n) + "@example.com")));
    ASSERT_TRUE(engine_answer(*engine_, id, n % 2 == 0, false, kNow, c.given)) << c.given;
  }
  const auto answers = bodies_of("answer");
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(member_text(answers[i], "channel"), cases[i].recorded) << "given '" << cases[i].given << "'";
  }
}

TEST_F(EngineAnswerTest, DeviceIsRecordedOnlyForEightLowerCaseHexAndNeverOutlivesTheAnswer) {
  const struct {
    std::optional<std::string> given;
    std::string_view recorded;
  } cases[] = {
      {"0a1b2c3d", "0a1b2c3d"}, {"0A1B2C3D", "<absent>"}, {"phone", "<absent>"},
      {"0a1b2c3d4", "<absent>"}, {"0a1b2c3", "<absent>"}, {std::nullopt, "<absent>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "A" + std::to_string(++n);
    add(make_ask(id, send_request("p" + std::to_string(n) + "@example.com")));
    ASSERT_TRUE(engine_answer_with_device(*engine_, id, true, false, kNow, "phone", c.given));
    EXPECT_FALSE(engine_->asks.answer_device.has_value());
  }
  const auto answers = bodies_of("answer");
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(member_text(answers[i], "device"), cases[i].recorded) << cases[i].given.value_or("(none)");
  }

  // The slot is emptied on the paths that fail too, and a device left in it
  // by anything else is not carried into an answer given without one.
  add(make_ask("S1", send_request("s@example.com"), AskStatus::Superseded));
  add(make_ask("D1", send_request("d@example.com")));
  EXPECT_FALSE(engine_answer_with_device(*engine_, "A404", true, false, kNow, "phone", "0a1b2c3d"));
  EXPECT_FALSE(engine_->asks.answer_device.has_value());
  EXPECT_FALSE(engine_answer_with_device(*engine_, "S1", true, false, kNow, "phone", "0a1b2c3d"));
  EXPECT_FALSE(engine_->asks.answer_device.has_value());
  engine_->asks.answer_device = "ffffffff";
  ASSERT_TRUE(engine_answer(*engine_, "D1", false, false, kNow, "app"));
  EXPECT_EQ(member_text(bodies_of("answer").back(), "device"), "<absent>");
  EXPECT_FALSE(engine_->asks.answer_device.has_value());
}

TEST_F(EngineAnswerTest, ErrorsCarryTheStoreTextOrTheirOwn) {
  add(make_ask("A1", send_request("a@example.com"), AskStatus::Approved));
  add(make_ask("A2", send_request("b@example.com"), AskStatus::Superseded));
  add(make_ask("A3", send_request("c@example.com")));
  add(make_ask("A4", send_request("d@example.com")));
  engine_->asks.asks.at("A4").recommendation = Recommendation{Suggest::No, RecommendationReason::ValueUnknown};

  const struct {
    std::string_view id;
    bool yes;
    bool always;
    std::string_view text;
  } cases[] = {
      {"A404", true, false, "UnknownAsk"},
      {"A404", false, false, "UnknownAsk"},
      {"A1", true, false, "AlreadyAnswered"},
      {"A1", false, false, "AlreadyAnswered"},
      {"A2", true, false, "already answered by a newer question"},
      {"A2", false, false, "already answered by a newer question"},
      {"A4", true, true, "AlwaysNotOffered"},
  };
  for (const auto& c : cases) {
    auto result = engine_answer(*engine_, c.id, c.yes, c.always, kNow, "app");
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.text) << c.id << " yes=" << c.yes;
  }
  EXPECT_EQ(ask("A2").status, AskStatus::Superseded);
  EXPECT_TRUE(bodies_of("answer").empty());

  // A database failure reads as Db with the message, and changes nothing.
  ASSERT_TRUE(engine_->asks.db.exec(
      "CREATE TRIGGER no_approvals BEFORE INSERT ON approvals BEGIN SELECT RAISE(ABORT, 'disk \"full\"'); END;"));
  auto failed = engine_answer(*engine_, "A3", true, false, kNow, "app");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Db(")) << failed.error();
  EXPECT_NE(failed.error().find(R"(disk \"full\")"), std::string::npos) << failed.error();
  EXPECT_EQ(ask("A3").status, AskStatus::Waiting);
  EXPECT_TRUE(engine_->asks.approvals.empty());
}

TEST_F(EngineAnswerTest, YesOnAPayOverAskIsOnlyTheFirstKey) {
  engine_->second_key.mode = SecondKeyMode::on(pay_over_settings(10'000, 600));
  add(make_ask("A1", pay_request(50'000, "  ACME Ltd ")));

  // "always" has no say on this path: no saved answer, no approval.
  ASSERT_TRUE(engine_answer(*engine_, "A1", true, true, kNow, "cli"));

  EXPECT_EQ(ask("A1").status, AskStatus::Waiting);
  EXPECT_EQ(ask("A1").wait, (WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()}));
  EXPECT_TRUE(engine_->asks.approvals.empty());
  EXPECT_TRUE(engine_->asks.answers.empty());
  // The new wait is on disk as well.
  {
    auto disk = open_asks_db(dir_.path() / "asks.db");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->asks.at("A1").wait.wait.kind, WaitChoiceKind::UntilAnswered);
  }

  const auto answers = bodies_of("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json_compact(answers[0]),
            R"({"action":"pay","agent":"claude-code","answer":"first_key","ask_id":"A1","channel":"cli",)"
            R"("service":"bank","tool":"mcp__gmail__send","what":"send it"})");
  const auto events = bodies_of("second_key");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_compact(events[0]), R"({"ask_id":"A1","holder":null,"rule":"pay_over","step":"asked"})");

  ASSERT_EQ(engine_->second_key.pending.size(), 1u);
  const Pending& pending = engine_->second_key.pending.at("A1");
  EXPECT_EQ(pending, (Pending{"A1", "pay_over", kNow, kNow + 600, payee_hash("acme ltd")}));
  EXPECT_EQ(engine_->second_key.clock, kNow);

  auto again = engine_answer(*engine_, "A1", true, false, kNow + 5, "app");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "your key is in; waiting for the second key");
  EXPECT_EQ(bodies_of("answer").size(), 1u);
  EXPECT_EQ(engine_->second_key.pending.at("A1").first_ts, kNow);
}

TEST_F(EngineAnswerTest, FirstKeyWithADeviceOnATimedOutAskWithoutPayee) {
  engine_->second_key.mode = SecondKeyMode::on(pay_over_settings(100, 300));
  engine_->second_key.clock = kNow + 40;  // the clock never goes back
  Request request = pay_request(500, "x");
  request.payee.reset();
  add(make_ask("A1", request, AskStatus::TimedOut));

  ASSERT_TRUE(engine_answer_with_device(*engine_, "A1", true, false, kNow, "phone", "0a1b2c3d"));
  EXPECT_FALSE(engine_->asks.answer_device.has_value());
  EXPECT_EQ(member_text(bodies_of("answer").at(0), "device"), "0a1b2c3d");
  EXPECT_EQ(engine_->second_key.pending.at("A1"), (Pending{"A1", "pay_over", kNow + 40, kNow + 340, std::nullopt}));
  // A timed-out ask is not open for a wait change; it keeps its status.
  EXPECT_EQ(ask("A1").status, AskStatus::TimedOut);
}

TEST_F(EngineAnswerTest, AnEndlessWaitDoesNotWrapTheDeadlineIntoThePast) {
  engine_->second_key.mode = SecondKeyMode::on(pay_over_settings(100, std::numeric_limits<std::int64_t>::max()));
  add(make_ask("A1", pay_request(500, "x")));
  ASSERT_TRUE(engine_answer(*engine_, "A1", true, false, kNow, "app"));
  EXPECT_EQ(engine_->second_key.pending.at("A1").deadline, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(first_expired_pending(engine_->second_key, kNow + 1));
}

TEST_F(EngineAnswerTest, ClosedAsksThatTripARuleAreAlreadyAnswered) {
  engine_->second_key.mode = SecondKeyMode::on(pay_over_settings(100, 300));
  int n = 0;
  for (AskStatus status : {AskStatus::Approved, AskStatus::DeniedByUser, AskStatus::Killed, AskStatus::RefusedFlood}) {
    const std::string id = "A" + std::to_string(++n);
    add(make_ask(id, pay_request(500 + n, "x"), status));
    auto result = engine_answer(*engine_, id, true, false, kNow, "app");
    ASSERT_FALSE(result) << ask_status_name(status);
    EXPECT_EQ(result.error(), "already answered") << ask_status_name(status);
  }
  EXPECT_TRUE(engine_->second_key.pending.empty());
  EXPECT_TRUE(bodies_of("answer").empty());
  EXPECT_TRUE(bodies_of("second_key").empty());
}

TEST_F(EngineAnswerTest, NoOnAnAskWaitingForTheSecondKeyDropsThePendingEntryAndDenies) {
  engine_->second_key.mode = SecondKeyMode::on(pay_over_settings(100, 300));
  add(make_ask("A1", pay_request(500, "x")));
  ASSERT_TRUE(engine_answer(*engine_, "A1", true, false, kNow, "app"));
  ASSERT_TRUE(engine_->second_key.pending.contains("A1"));
  EXPECT_NE(saved_state_payload().find(R"("A1")"), std::string::npos);

  ASSERT_TRUE(engine_answer(*engine_, "A1", false, false, kNow + 10, "app"));
  EXPECT_TRUE(engine_->second_key.pending.empty());
  // The saved state no longer holds the entry, so a restart cannot bring
  // back a key the person took away.
  EXPECT_EQ(saved_state_payload().find(R"("A1")"), std::string::npos);
  EXPECT_EQ(ask("A1").status, AskStatus::DeniedByUser);
  EXPECT_EQ(member_text(bodies_of("answer").back(), "answer"), "no");
  EXPECT_TRUE(engine_->asks.approvals.empty());
}

TEST_F(EngineAnswerTest, BrokenSettingsMakeEverySendAFirstKeyWithTheFallbackWait) {
  engine_->second_key.mode = SecondKeyMode::broken();
  add(make_ask("A1", send_request("a@example.com")));
  add(make_ask("A2", pay_request(1, "known")));
  Request read;
  read.agent_id = "claude-code";
  read.action = ActionKind::Read;
  read.service = "files";
  read.scope = "/tmp/a";
  add(make_ask("A3", read));

  ASSERT_TRUE(engine_answer(*engine_, "A1", true, false, kNow, "app"));
  ASSERT_TRUE(engine_answer(*engine_, "A2", true, false, kNow, "app"));
  ASSERT_TRUE(engine_answer(*engine_, "A3", true, false, kNow, "app"));

  EXPECT_EQ(engine_->second_key.pending.at("A1"),
            (Pending{"A1", "publish_or_send", kNow, kNow + 1800, std::nullopt}));
  EXPECT_EQ(engine_->second_key.pending.at("A2").rule, "pay_over");
  EXPECT_EQ(engine_->second_key.pending.at("A2").deadline, kNow + 1800);
  EXPECT_EQ(engine_->second_key.pending.at("A2").payee, payee_hash("known"));
  EXPECT_EQ(ask("A1").status, AskStatus::Waiting);
  // Nothing to do with money or sending: answered as usual.
  EXPECT_FALSE(engine_->second_key.pending.contains("A3"));
  EXPECT_EQ(ask("A3").status, AskStatus::Approved);
}

TEST_F(EngineAnswerTest, WithTheSecondKeyOffAYesApprovesAtOnce) {
  add(make_ask("A1", pay_request(1'000'000, "x")));
  ASSERT_TRUE(engine_answer(*engine_, "A1", true, false, kNow, "app"));
  EXPECT_EQ(ask("A1").status, AskStatus::Approved);
  EXPECT_TRUE(engine_->second_key.pending.empty());
  EXPECT_TRUE(bodies_of("second_key").empty());
}

TEST_F(EngineAnswerTest, ChangeAskWaitEndsInADenyAndRefusesClosedOrUnknownAsks) {
  add(make_ask("A1", send_request("a@example.com"), AskStatus::Approved));
  Ask held = make_ask("A2", send_request("b@example.com"), AskStatus::Held);
  held.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Min5), OnTimeout::hold_until_minute_of_day(480)};
  add(held);

  auto approved = change_ask_wait(*engine_, "A1", WaitChoice::of(WaitChoiceKind::Hour1));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "AlreadyAnswered");
  auto unknown = change_ask_wait(*engine_, "A9", WaitChoice::of(WaitChoiceKind::Hour1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "UnknownAsk");

  ASSERT_TRUE(change_ask_wait(*engine_, "A2", WaitChoice::until_minute_of_day(600)));
  const WaitSettings expected{WaitChoice::until_minute_of_day(600), OnTimeout::deny()};
  EXPECT_EQ(ask("A2").wait, expected);
  EXPECT_EQ(ask("A2").status, AskStatus::Held);  // the sweep decides the status
  auto disk = open_asks_db(dir_.path() / "asks.db");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->asks.at("A2").wait, expected);
}

TEST_F(EngineAnswerTest, AnswerAboutAgentWrittenFilesIsJournalledPerNote) {
  Ask a = make_ask("A1", send_request("a@example.com"));
  ScriptNote first;
  first.key = "/home/ann/proj/run.sh";
  first.sha256 = std::string(64, 'a');
  ScriptNote second;
  second.key = "/home/ann/proj/package.json";
  second.sha256 = "cmd:" + std::string(64, 'b');
  a.script = {first, second};
  add(a);
  // An earlier answer about the first file's same version gives way.
  engine_->agent_files.answered.push_back(Answered{first.key, first.sha256, true, kNow - 500});

  ASSERT_TRUE(engine_answer(*engine_, "A1", false, false, kNow, "app"));

  EXPECT_EQ(engine_->agent_files.answered,
            (std::vector<Answered>{{first.key, first.sha256, false, kNow}, {second.key, second.sha256, false, kNow}}));
  EXPECT_TRUE(engine_->agent_files.pending.empty());
  const std::string journal = read_file(dir_.path() / "agent-files.jsonl");
  EXPECT_EQ(journal, answered_line(Answered{first.key, first.sha256, false, kNow}) + "\n" +
                         answered_line(Answered{second.key, second.sha256, false, kNow}) + "\n");

  // An ask without notes leaves the journal alone.
  add(make_ask("A2", send_request("b@example.com")));
  ASSERT_TRUE(engine_answer(*engine_, "A2", true, false, kNow, "app"));
  EXPECT_EQ(read_file(dir_.path() / "agent-files.jsonl"), journal);
}

}  // namespace
}  // namespace korva
