#include "core/engine/kill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/approvals.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

constexpr std::int64_t kNow = 1'767'268'800;

// Stands in for a service the broker can undo effects in. What it answers
// is set per handle; every call is written down in order.
class FakeProvider : public CancelProvider {
 public:
  std::map<std::string, bool, std::less<>> accepts;  // cancel result; absent: accepted
  std::map<std::string, CancelConfirmation, std::less<>> confirms;  // absent: yes
  std::vector<std::string> calls;

  std::expected<void, std::string> cancel(std::string_view handle) override {
    calls.push_back("cancel " + std::string(handle));
    auto it = accepts.find(handle);
    if (it != accepts.end() && !it->second) return std::unexpected(std::string("upstream said no"));
    return {};
  }
  CancelConfirmation confirm_cancelled(std::string_view handle) override {
    calls.push_back("confirm " + std::string(handle));
    auto it = confirms.find(handle);
    return it == confirms.end() ? CancelConfirmation::Yes : it->second;
  }
  void prepare() override { calls.push_back("prepare"); }
};

class KillTest : public ::testing::Test {
 protected:
  KillTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  EffectRec& effect(std::string_view service, std::optional<std::string> handle, bool irreversible = false,
                    EffectState state = EffectState::Pending) {
    auto id = add_lasting_effect(engine_->effects, "claude-code", service,
                                 irreversible ? Effect::Irreversible : Effect::Lasting, std::move(handle), 7, kNow);
    EXPECT_TRUE(id);
    engine_->effects.list.back().state = state;
    return engine_->effects.list.back();
  }

  std::vector<std::string> bodies(std::string_view kind) {
    std::vector<std::string> out;
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const LogEntry& e : *all) {
      if (e.kind == kind) out.push_back(e.body);
    }
    return out;
  }

  // The "kill-effects" body of the last stop.
  std::string last_report() {
    std::string last;
    for (const std::string& body : bodies("config-change")) {
      if (body.find(R"("event":"kill-effects")") != std::string::npos) last = body;
    }
    return last;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(KillTest, NoEffectsGivesZeroAndComplete) {
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  EXPECT_TRUE(engine_->rules.settings.kill_switch);
  EXPECT_EQ(bodies("config-change"),
            (std::vector<std::string>{R"({"effects":0,"event":"kill"})",
                                      R"({"complete":true,"event":"kill-effects","items":[]})"}));
  // The switch is kept as the single character "1" and survives an opening.
  EXPECT_EQ(read_file_text(dir_ / "killed.flag").value_or(""), "1");
  auto reopened = engine_open(dir_.path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->rules.settings.kill_switch);
}

// Effects that reached only the journal are all in the stop's report, and
// the stop's full save leaves effects.json whole and the journal empty.
TEST_F(KillTest, AStopAfterJournalAddsListsEveryEffectAndEmptiesTheJournal) {
  for (int i = 0; i < 3; ++i) {
    effect("shell", std::nullopt);
    ASSERT_TRUE(append_effect_journal(engine_->effects, engine_->effects.list.back(), dir_.path()));
  }
  ASSERT_FALSE(read_file_text(dir_ / "effects.journal").value_or("").empty());
  // The effects name entry 7 as theirs, which the decisions that allowed
  // them wrote; a ledger that ends before it would be a cut one.
  while (true) {
    auto last = read_last_log_entries(engine_->log, 1);
    ASSERT_TRUE(last);
    if (!last->empty() && last->front().seq >= 7) break;
    ASSERT_TRUE(append_log_entry(engine_->log, "decision", Json::object(), kNow));
  }
  // An opening in between (a reload) folds the journal in; the next add
  // goes to the journal again.
  {
    auto reopened = engine_open(dir_.path());
    ASSERT_TRUE(reopened);
    engine_ = std::make_unique<Engine>(std::move(*reopened));
  }
  EXPECT_EQ(engine_->effects.list.size(), 3u);
  effect("shell", std::nullopt);
  ASSERT_TRUE(append_effect_journal(engine_->effects, engine_->effects.list.back(), dir_.path()));
  EXPECT_EQ(engine_->effects.list.back().id, "fx-4");

  ASSERT_TRUE(engine_kill(*engine_, kNow));
  const std::string report = last_report();
  EXPECT_EQ(std::count(report.begin(), report.end(), '{'), 5) << report;
  for (const char* id : {"fx-1", "fx-2", "fx-3", "fx-4"}) {
    EXPECT_NE(report.find(std::string(R"("id":")") + id + R"(")"), std::string::npos) << id;
  }
  EXPECT_EQ(read_file_text(dir_ / "effects.journal").value_or("x"), "");
  EXPECT_EQ(read_file_text(dir_ / "effects.json").value_or(""), effects_to_text(engine_->effects.list));
  auto reopened = engine_open(dir_.path());
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->effects.list.size(), 4u);
  for (const EffectRec& e : reopened->effects.list) EXPECT_EQ(e.state, EffectState::CannotCancel) << e.id;
}

// How each pending effect ends, by what it is and what its provider says.
TEST_F(KillTest, OutcomesTable) {
  auto stripe = std::make_shared<FakeProvider>();
  stripe->accepts["refused"] = false;
  stripe->confirms["unknown"] = CancelConfirmation::Unknown;
  stripe->confirms["still-on"] = CancelConfirmation::No;
  engine_->effects.cancel_providers["stripe"] = stripe;

  effect("stripe", "ok");                                               // fx-1 cancelled
  effect("stripe", "irrev", true);                                      // fx-2 never sent
  effect("gmail", "no-provider");                                       // fx-3 no provider
  effect("stripe", "unknown");                                          // fx-4 accepted, unconfirmed
  effect("stripe", "still-on");                                         // fx-5 service says no
  effect("stripe", "refused");                                          // fx-6 cancel refused
  effect("stripe", std::nullopt);                                       // fx-7 no handle
  effect("stripe", "done", false, EffectState::Cancelled);              // fx-8 no item
  effect("stripe", "gone", false, EffectState::CannotCancel);           // fx-9 no item

  ASSERT_TRUE(engine_kill(*engine_, kNow));

  const std::vector<EffectState> expected = {
      EffectState::Cancelled,    EffectState::CannotCancel,  EffectState::CannotCancel,
      EffectState::Indeterminate, EffectState::CannotCancel, EffectState::CannotCancel,
      EffectState::CannotCancel, EffectState::Cancelled,     EffectState::CannotCancel,
  };
  ASSERT_EQ(engine_->effects.list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(engine_->effects.list[i].state, expected[i]) << engine_->effects.list[i].id;
  }
  // The irreversible one and the one without a handle never reach it;
  // prepare comes first, the confirmations after every cancel.
  EXPECT_EQ(stripe->calls, (std::vector<std::string>{"prepare", "cancel ok", "cancel unknown", "cancel still-on",
                                                     "cancel refused", "confirm ok", "confirm unknown",
                                                     "confirm still-on"}));
  // N counts the targets (pending, revocable, with a handle), whatever came
  // of them; fx-8 and fx-9 were no longer pending and make no item.
  EXPECT_EQ(bodies("config-change").front(), R"({"effects":5,"event":"kill"})");
  const std::string item = R"({"agent":"claude-code","id":"fx-%","receipt":7,"service":"S","state":"T"})";
  std::string items;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", "stripe"}, {"2", "stripe"}, {"3", "gmail"}, {"4", "stripe"}, {"5", "stripe"}, {"6", "stripe"}, {"7", "stripe"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string one = item;
    one.replace(one.find('%'), 1, rows[i].first);
    one.replace(one.find("\"S\""), 3, "\"" + rows[i].second + "\"");
    one.replace(one.find("\"T\""), 3, "\"" + std::string(effect_state_name(expected[i])) + "\"");
    items += (i ? "," : "") + one;
  }
  EXPECT_EQ(last_report(), R"({"complete":false,"event":"kill-effects","items":[)" + items + "]}");
  // The outcomes are on disk too.
  EXPECT_EQ(load_effects(dir_.path()).list, engine_->effects.list);
}

TEST_F(KillTest, AllCancelledIsComplete) {
  auto meta = std::make_shared<FakeProvider>();
  engine_->effects.cancel_providers["meta"] = meta;
  effect("meta", "meta-pause:1:2");
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  EXPECT_EQ(engine_->effects.list[0].state, EffectState::Cancelled);
  EXPECT_NE(last_report().find(R"("complete":true)"), std::string::npos) << last_report();
}

TEST_F(KillTest, ASecondStopTriesOnlyWhatIsStillPending) {
  auto stripe = std::make_shared<FakeProvider>();
  engine_->effects.cancel_providers["stripe"] = stripe;
  effect("stripe", "first");
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  effect("stripe", "second");
  stripe->calls.clear();
  ASSERT_TRUE(engine_kill(*engine_, kNow + 1));
  EXPECT_EQ(stripe->calls, (std::vector<std::string>{"prepare", "cancel second", "confirm second"}));
  EXPECT_EQ(bodies("config-change").at(2), R"({"effects":1,"event":"kill"})");
  EXPECT_EQ(last_report(),
            R"({"complete":true,"event":"kill-effects","items":[{"agent":"claude-code","id":"fx-2","receipt":7,)"
            R"("service":"stripe","state":"cancelled"}]})");
}

TEST_F(KillTest, EndsOpenAsksAndWithdrawsGrantsAndOneTimeApprovalsButNotSavedAnswers) {
  AsksStore& store = engine_->asks;
  const std::vector<std::pair<std::string, AskStatus>> asks = {
      {"A1", AskStatus::Waiting}, {"A2", AskStatus::Held},     {"A3", AskStatus::ParkedForBrief},
      {"A4", AskStatus::TimedOut}, {"A5", AskStatus::Approved},
  };
  for (const auto& [id, status] : asks) {
    Ask ask;
    ask.id = id;
    ask.status = status;
    ask.request.agent_id = "claude-code";
    ASSERT_TRUE(put_ask(store, ask));
    store.asks.insert_or_assign(id, ask);
  }
  for (const auto& [id, kind] : std::vector<std::pair<std::string, ApprovalKind>>{
           {"m1", ApprovalKind::Mandate}, {"o1", ApprovalKind::Once}, {"r1", ApprovalKind::Answer}}) {
    Approval approval;
    approval.id = id;
    approval.kind = kind;
    approval.agent_id = "claude-code";
    ASSERT_TRUE(store_approval(store, approval));
  }

  ASSERT_TRUE(engine_kill(*engine_, kNow));

  const std::map<std::string, AskStatus> expected = {{"A1", AskStatus::Killed},   {"A2", AskStatus::Killed},
                                                     {"A3", AskStatus::Killed},   {"A4", AskStatus::TimedOut},
                                                     {"A5", AskStatus::Approved}};
  // Memory and asks.db agree: a reopened store sees the same.
  auto reopened = engine_open(dir_.path());
  ASSERT_TRUE(reopened);
  for (const auto& [id, status] : expected) {
    ASSERT_NE(find_ask(store, id), nullptr);
    EXPECT_EQ(find_ask(store, id)->status, status) << id;
    ASSERT_NE(find_ask(reopened->asks, id), nullptr);
    EXPECT_EQ(find_ask(reopened->asks, id)->status, status) << id;
  }
  for (const AsksStore* s : {&store, &reopened->asks}) {
    ASSERT_EQ(s->approvals.size(), 1u);
    EXPECT_EQ(s->approvals[0].id, "r1");
  }
}

TEST_F(KillTest, AStoreFailureStillRunsEveryStepAndIsReportedAtTheEnd) {
  auto stripe = std::make_shared<FakeProvider>();
  engine_->effects.cancel_providers["stripe"] = stripe;
  effect("stripe", "h");
  Ask ask;
  ask.id = "A1";
  ask.request.agent_id = "claude-code";
  ASSERT_TRUE(put_ask(engine_->asks, ask));
  engine_->asks.asks.insert_or_assign("A1", ask);
  Approval grant;
  grant.id = "m1";
  grant.kind = ApprovalKind::Mandate;
  ASSERT_TRUE(store_approval(engine_->asks, grant));
  ASSERT_TRUE(engine_->asks.db.exec("DROP TABLE asks"));

  auto killed = engine_kill(*engine_, kNow);
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().find("no such table"), std::string::npos) << killed.error();
  EXPECT_TRUE(engine_->rules.settings.kill_switch);
  // The ask could not be stored as ended, so it is not called ended; the
  // grant is withdrawn all the same, and the cancel is recorded.
  EXPECT_EQ(find_ask(engine_->asks, "A1")->status, AskStatus::Waiting);
  EXPECT_TRUE(engine_->asks.approvals.empty());
  EXPECT_EQ(engine_->effects.list[0].state, EffectState::Cancelled);
  EXPECT_EQ(load_effects(dir_.path()).list[0].state, EffectState::Cancelled);
  EXPECT_EQ(bodies("config-change").size(), 2u);
}

TEST_F(KillTest, AFlagThatCannotBeWrittenStillStopsAndSaysSo) {
  std::filesystem::create_directory(dir_ / "killed.flag");
  std::filesystem::create_directory(dir_ / "killed.flag" / "x");
  auto killed = engine_kill(*engine_, kNow);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().starts_with("cannot write killed.flag: ")) << killed.error();
  EXPECT_TRUE(engine_->rules.settings.kill_switch);
  EXPECT_EQ(bodies("config-change").size(), 2u);
}

TEST_F(KillTest, ResumeClearsTheSwitchAndTheFlag) {
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  ASSERT_TRUE(resume_after_kill(*engine_, kNow + 1));
  EXPECT_FALSE(engine_->rules.settings.kill_switch);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "killed.flag"));
  EXPECT_EQ(bodies("config-change").back(), R"({"event":"resume"})");
  // A second resume finds no flag and is no error.
  EXPECT_TRUE(resume_after_kill(*engine_, kNow + 2));
}

TEST_F(KillTest, ResumeWithoutADataFolderStillClearsAndLogs) {
  engine_->data_dir.reset();
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "killed.flag"));
  ASSERT_TRUE(resume_after_kill(*engine_, kNow + 1));
  EXPECT_FALSE(engine_->rules.settings.kill_switch);
  EXPECT_EQ(bodies("config-change").back(), R"({"event":"resume"})");
}

TEST_F(KillTest, ResumeReportsTheLedgerFailureAndStaysOff) {
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  ASSERT_TRUE(engine_->log.exec("DROP TABLE log_entries"));
  auto resumed = resume_after_kill(*engine_, kNow + 1);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("Db(\"")) << resumed.error();
  EXPECT_FALSE(engine_->rules.settings.kill_switch);
}

TEST_F(KillTest, ResumeReleasesOnlyAgentsStoppedDuringTheStop) {
  engine_->rules.settings.stop_after_consecutive_blocks = 3;
  Json input = Json::object();
  input.set("file_path", "/tmp/a.txt");
  CallContext context;
  const auto decide = [&](std::string tool, std::int64_t now) {
    return engine_decide(*engine_, read_tool_call(std::move(tool), input, "", context), now, 0);
  };
  // "old" was stopped before the stop; "busy" only by calling during it.
  context.agent = "old";
  for (int i = 0; i < 3; ++i) (void)decide("Write", kNow);
  ASSERT_TRUE(engine_->asks.stopped_agents.contains("old"));
  ASSERT_TRUE(engine_kill(*engine_, kNow));
  context.agent = "busy";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(decide("Read", kNow).reason, i < 3 ? Reason::KillSwitch : Reason::ExceededDeny);
  }
  ASSERT_TRUE(engine_->asks.stopped_agents.contains("busy"));
  ASSERT_TRUE(resume_after_kill(*engine_, kNow + 1));
  EXPECT_EQ(decide("Read", kNow + 2).outcome, Outcome::Allow);
  context.agent = "old";
  EXPECT_EQ(decide("Read", kNow + 2).reason, Reason::ExceededDeny);
}

TEST_F(KillTest, SupervisionResumeWritesOnlyWhenAPauseWasSet) {
  supervision_resume(*engine_, kNow);
  EXPECT_TRUE(bodies("supervision-resume").empty());
  engine_->asks.supervision_pause = SupervisionPause{SupervisionPause::Kind::Until, kNow + 60};
  supervision_resume(*engine_, kNow);
  EXPECT_EQ(engine_->asks.supervision_pause, SupervisionPause{});
  EXPECT_EQ(bodies("supervision-resume"), std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace korva
