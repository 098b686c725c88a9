/*
 * Runs `asks_answer` against database files in a temporary directory and compares its effects in
 * up to three places: the store in memory, the asks database opened a second time, and the ledger
 * entries. The fixture opens both databases, adds asks to disk and memory, and gives answers at a
 * fixed time. The last tests also pass the resulting approvals to `evaluate_rules`, to show what a
 * saved answer for a shell command really covers.
 */
#include "core/engine/answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/action/tool_call.hpp"
#include "core/engine/approvals.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/evaluate.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

// Answers are given at this time by default, and `ledger_lines` expects it on the entries it
// reads. A test that answers at another time cannot use that helper as it stands.
constexpr std::int64_t kNow = 1'700'000'000;

// The third field of a `Param` decides whether its value ends up in an approval's allowed values:
// "to" and "cc" do, "subject" does not. The "cc" value is from an untrusted origin and is still
// included.
Request send_request(std::string agent = "claude-code") {
  Request r;
  r.agent_id = std::move(agent);
  r.action = ActionKind::Send;
  r.service = "gmail";
  r.scope = "inbox/";
  r.params = {Param{"to", "bob@example.com", true, Origin::user()}, Param{"subject", "hi", false, Origin::user()},
              Param{"cc", "carol@example.com", true, Origin::untrusted("web")}};
  r.amount = 300;
  r.destination = "bob@example.com";
  r.now_unix = kNow - 100;
  return r;
}

// The hash is taken from the request here, so two asks built from equal requests are twins. Change
// the request before calling this, since a later change would leave the hash behind. The default
// advice is a yes, which lets "always" through.
Ask make_ask(std::string id, Request request, AskStatus status = AskStatus::Waiting) {
  Ask a;
  a.id = std::move(id);
  a.request = std::move(request);
  a.action_hash = action_hash(a.request);
  a.status = status;
  a.created_ts = kNow - 100;
  a.surface_at_ts = kNow - 100;
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"mcp__gmail__send", "send to bob", "/work"};
  return a;
}

class AsksAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_asks_db(dir_ / "asks.db");
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    auto ledger = open_log_db(dir_ / "log.db");
    ASSERT_TRUE(ledger) << ledger.error().text();
    ledger_ = std::move(*ledger);
  }

  // Writes both sides because `asks_answer` looks asks up in memory, while `reopen` shows what is
  // on disk. An ask with the same id is replaced.
  void add(const Ask& ask) {
    ASSERT_TRUE(put_ask(store_, ask));
    store_.asks.insert_or_assign(ask.id, ask);
  }

  AsksResult<std::optional<std::string>> answer(std::string_view id, bool yes, bool always = false,
                                                std::int64_t now = kNow) {
    return asks_answer(store_, id, yes, always, now, ledger_, dir_.path(), "app");
  }

  // The bodies of the ledger entries, as "kind body" lines.
  std::vector<std::string> ledger_lines() {
    auto entries = read_all_log_entries(ledger_);
    EXPECT_TRUE(entries);
    std::vector<std::string> out;
    // A failed read gives an empty list here, so the test reports the failed expectation above
    // instead of reading a missing value.
    for (const auto& e : entries ? *entries : std::vector<LogEntry>{}) {
      EXPECT_EQ(e.ts, kNow);
      out.push_back(e.kind + " " + e.body);
    }
    return out;
  }

  // Opens the same file a second time while `store_` is still open, so it shows what was committed
  // and not what is merely in memory.
  AsksStore reopen() {
    auto store = open_asks_db(dir_ / "asks.db");
    EXPECT_TRUE(store);
    return std::move(*store);
  }

  // Keeps the order of the list, so tests that compare the result also check which approval was
  // added first.
  std::vector<std::string> approval_ids() const {
    std::vector<std::string> out;
    for (const auto& a : store_.approvals) out.push_back(a.id);
    return out;
  }

  // Declared before the store and the ledger, and so destroyed after them: the databases are
  // closed before the directory object goes away.
  TempDir dir_;
  AsksStore store_;
  SqliteDb ledger_;
};

// The whole approval is compared, so a field not set in `expected`, such as the scope prefix or
// the maximum amount, must be unset in the real one too.
TEST_F(AsksAnswer, YesOnATimedOutAskApprovesItOnce) {
  add(make_ask("A1", send_request(), AskStatus::TimedOut));
  auto result = answer("A1", true);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, std::nullopt);

  const Ask& ask = store_.asks.at("A1");
  EXPECT_EQ(ask.status, AskStatus::Approved);
  EXPECT_EQ(ask.answered_ts, kNow);
  ASSERT_EQ(store_.approvals.size(), 1u);
  Approval expected;
  expected.id = "once-A1";
  expected.kind = ApprovalKind::Once;
  expected.agent_id = "claude-code";
  expected.action = ActionKind::Send;
  expected.service = "gmail";
  expected.allowed_values = {"bob@example.com", "carol@example.com"};
  expected.expires_at = kNow + 900;
  expected.action_hash = ask.action_hash;
  EXPECT_EQ(store_.approvals[0], expected);
  EXPECT_TRUE(store_.answers.empty());
  EXPECT_EQ(ledger_lines(),
            (std::vector<std::string>{
                R"(answer {"action":"send","agent":"claude-code","answer":"yes","ask_id":"A1",)"
                R"("channel":"app","service":"gmail","tool":"mcp__gmail__send","what":"send to bob"})"}));

  // The first yes closed the ask, so the same answer again is refused and adds no ledger entry.
  auto again = answer("A1", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "AlreadyAnswered");
  EXPECT_EQ(ledger_lines().size(), 1u);

  AsksStore reopened = reopen();
  EXPECT_EQ(reopened.asks.at("A1"), ask);
  EXPECT_EQ(reopened.approvals, store_.approvals);
}

// Goes through closed and open statuses in turn. The ids are reused, and `add` overwrites the ask
// left over from the round before.
TEST_F(AsksAnswer, UnknownAndClosedAsks) {
  EXPECT_EQ(answer("A9", true).error().text(), "UnknownAsk");
  for (AskStatus closed : {AskStatus::Approved, AskStatus::DeniedByUser, AskStatus::Killed, AskStatus::RefusedFlood,
                           AskStatus::Superseded}) {
    add(make_ask("A1", send_request(), closed));
    EXPECT_EQ(answer("A1", false).error().text(), "AlreadyAnswered") << ask_status_name(closed);
    EXPECT_EQ(store_.asks.at("A1").status, closed);
  }
  for (AskStatus open : {AskStatus::Waiting, AskStatus::Held, AskStatus::ParkedForBrief}) {
    add(make_ask("A2", send_request(), open));
    EXPECT_TRUE(answer("A2", false)) << ask_status_name(open);
    EXPECT_EQ(store_.asks.at("A2").status, AskStatus::DeniedByUser);
  }
  // The three entries come from the three open asks. The refused answers, on the unknown ask and
  // the five closed ones, wrote nothing.
  EXPECT_EQ(ledger_lines().size(), 3u);
}

TEST_F(AsksAnswer, AlwaysDependsOnTheRecommendation) {
  struct Case {
    Recommendation recommendation;
    bool offered;
  };
  // The last row has the same reason as the row before it but a yes as advice, which shows that
  // the reason matters only together with a no.
  const std::vector<Case> cases = {
      {{Suggest::No, RecommendationReason::NewAndConsequential}, true},
      {{Suggest::No, RecommendationReason::Irreversible}, true},
      {{Suggest::No, RecommendationReason::ValueUnknown}, false},
      {{Suggest::No, RecommendationReason::ValueFromUntrusted}, false},
      {{Suggest::No, RecommendationReason::OverLimit}, false},
      {{Suggest::Yes, RecommendationReason::OverLimit}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(always_offered(cases[i].recommendation), cases[i].offered) << "case " << i;
  }

  // A refused "always" must leave the ask waiting, with no approval and no ledger entry, so that
  // the person can still answer it another way.
  Ask refused = make_ask("A1", send_request());
  refused.recommendation = {Suggest::No, RecommendationReason::ValueUnknown};
  add(refused);
  EXPECT_EQ(answer("A1", true, true).error().text(), "AlwaysNotOffered");
  EXPECT_EQ(store_.asks.at("A1").status, AskStatus::Waiting);
  EXPECT_TRUE(store_.approvals.empty());
  EXPECT_TRUE(ledger_lines().empty());
  // "no" with "always" is just no, whatever the advice.
  ASSERT_TRUE(answer("A1", false, true));
  EXPECT_EQ(store_.asks.at("A1").status, AskStatus::DeniedByUser);
  EXPECT_TRUE(store_.approvals.empty());
  ASSERT_EQ(ledger_lines().size(), 1u);
  EXPECT_NE(ledger_lines()[0].find(R"("answer":"no")"), std::string::npos);
}

// The advice is a no, but for a reason that does not rule out "always", so the answer is saved all
// the same.
TEST_F(AsksAnswer, YesAlwaysSavesTheAnswer) {
  Ask ask = make_ask("A3", send_request());
  ask.recommendation = {Suggest::No, RecommendationReason::NewAndConsequential};
  add(ask);
  auto result = answer("A3", true, true);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "answer-A3");

  // The one-time approval comes first and the saved answer second. The index 1 below depends on
  // that order.
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"once-A3", "answer-A3"}));
  const Approval& saved = store_.approvals[1];
  EXPECT_EQ(saved.kind, ApprovalKind::Answer);
  EXPECT_EQ(saved.scope_prefix, "inbox/");
  EXPECT_EQ(saved.allowed_values, (std::vector<std::string>{"bob@example.com", "carol@example.com"}));
  EXPECT_EQ(saved.max_amount, 300);
  EXPECT_EQ(saved.destinations, (std::vector<std::string>{"bob@example.com"}));
  // With no expiry, exact action hash or use limit, the saved answer can cover later requests,
  // unlike the one-time approval beside it.
  EXPECT_FALSE(saved.expires_at || saved.action_hash || saved.price_band || saved.max_uses);
  const AnswerRule& rule = store_.answers.at("answer-A3");
  // The second time is 86400 seconds, one day, after the answer.
  EXPECT_EQ(rule, (AnswerRule{saved, kNow, kNow + 86400, false}));

  // The entry for the rule comes before the entry for the answer. Its "values" field is 2, the
  // count of the two addresses, which do not appear in the entry themselves.
  EXPECT_EQ(ledger_lines(),
            (std::vector<std::string>{
                R"(answer-rule {"action":"send","agent":"claude-code","ask_id":"A3","origin":"answer",)"
                R"("rule_id":"answer-A3","service":"gmail","values":2})",
                R"(answer {"action":"send","agent":"claude-code","answer":"always","ask_id":"A3",)"
                R"("channel":"app","service":"gmail","tool":"mcp__gmail__send","what":"send to bob"})"}));

  AsksStore reopened = reopen();
  EXPECT_EQ(reopened.approvals, store_.approvals);
  EXPECT_EQ(reopened.answers.at("answer-A3"), rule);
}

// The answer stands when its ledger entries cannot be written, and each lost
// entry leaves a line in korvad.log.
TEST_F(AsksAnswer, ALostLedgerEntryLeavesATraceAndTheAnswerStands) {
  Ask ask = make_ask("A9", send_request());
  ask.recommendation = {Suggest::No, RecommendationReason::NewAndConsequential};
  add(ask);
  // Without this table the appends to the ledger fail. The asks are in another database file, so
  // the answer itself can still be committed.
  ASSERT_TRUE(ledger_.exec("DROP TABLE log_meta").has_value());
  auto result = answer("A9", true, true);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "answer-A9");
  EXPECT_EQ(reopen().answers.count("answer-A9"), 1u);
  const std::string text = testing::read_file(dir_ / "korvad.log");
  EXPECT_NE(text.find("ledger append failed: kind answer-rule: Db("), std::string::npos) << text;
  EXPECT_NE(text.find("ledger append failed: kind answer: Db("), std::string::npos) << text;
}

// Missing parts of a request stay missing in the approvals: no values give an empty list, and no
// destination leaves the field unset. The amount also stays unset, because a send does not count
// as moving money here.
TEST_F(AsksAnswer, NoDecisiveValuesAndNoDestination) {
  Request r = send_request();
  r.params = {Param{"subject", "hi", false, Origin::user()}};
  r.destination.reset();
  r.amount.reset();
  add(make_ask("A1", r));
  ASSERT_TRUE(answer("A1", true, true));
  for (const auto& a : store_.approvals) EXPECT_TRUE(a.allowed_values.empty()) << a.id;
  EXPECT_FALSE(store_.approvals[1].destinations);
  EXPECT_FALSE(store_.approvals[1].max_amount);
  EXPECT_NE(ledger_lines()[0].find(R"("values":0)"), std::string::npos);
}

// An always to a payment whose amount could not be read is no blank cheque:
// its ceiling is zero, where a send without an amount keeps none.
TEST_F(AsksAnswer, AlwaysToMoneyWithoutAnAmountCoversNothingAboveZero) {
  for (ActionKind action : {ActionKind::Pay, ActionKind::Spend, ActionKind::Trade, ActionKind::Send}) {
    Request r = send_request();
    r.action = action;
    r.amount.reset();
    // Builds a separate id for each action from its enum value plus 10, so no ask overwrites
    // another in the store.
    const std::string id = "A" + std::to_string(static_cast<int>(action) + 10);
    add(make_ask(id, r));
    ASSERT_TRUE(answer(id, true, true));
    // The saved answer is pushed after the one-time approval, so it is the last in the list. The
    // check on its id guards that assumption.
    const Approval& saved = store_.approvals.back();
    ASSERT_EQ(saved.id, "answer-" + id);
    const std::optional<std::int64_t> ceiling =
        action == ActionKind::Send ? std::nullopt : std::optional<std::int64_t>(0);
    EXPECT_EQ(saved.max_amount, ceiling) << action_kind_name(action);
  }
}

// The answer is a no, which closes twins just as a yes does. The timed-out twin is superseded, the
// ask of the other agent keeps waiting, and the killed one keeps its status because it was already
// closed.
TEST_F(AsksAnswer, AnswerSupersedesTwinsOfTheSameAgentOnly) {
  add(make_ask("A1", send_request()));
  add(make_ask("A2", send_request(), AskStatus::TimedOut));
  add(make_ask("A3", send_request("openclaw")));
  add(make_ask("A4", send_request(), AskStatus::Killed));
  ASSERT_TRUE(answer("A1", false, false, kNow));
  EXPECT_EQ(store_.asks.at("A1").status, AskStatus::DeniedByUser);
  EXPECT_EQ(store_.asks.at("A2").status, AskStatus::Superseded);
  EXPECT_EQ(store_.asks.at("A2").answered_ts, kNow);
  EXPECT_EQ(store_.asks.at("A3").status, AskStatus::Waiting);
  EXPECT_EQ(store_.asks.at("A4").status, AskStatus::Killed);
  EXPECT_EQ(reopen().asks.at("A2").status, AskStatus::Superseded);
}

TEST_F(AsksAnswer, ANewerYesReplacesTheOlderOneTimeApproval) {
  add(make_ask("A1", send_request()));
  ASSERT_TRUE(answer("A1", true));
  // Has the same action hash as the ask but belongs to another agent, so the second yes must leave
  // it in place.
  Approval other_agent;
  other_agent.id = "once-X";
  other_agent.kind = ApprovalKind::Once;
  other_agent.agent_id = "openclaw";
  other_agent.action_hash = store_.asks.at("A1").action_hash;
  ASSERT_TRUE(store_approval(store_, other_agent));

  add(make_ask("A2", send_request()));  // the agent asked again later
  ASSERT_TRUE(answer("A2", true));
  // "once-A1" is gone and "once-A2" was added at the end, behind the approval of the other agent.
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"once-X", "once-A2"}));
  std::vector<std::string> rows;
  for (const auto& a : reopen().approvals) rows.push_back(a.id);
  // Sorted so that the comparison does not depend on the order in which the rows are loaded.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"once-A2", "once-X"}));
}

TEST_F(AsksAnswer, DeviceIsLoggedOnlyForEightLowerCaseHexCharacters) {
  struct Case {
    std::optional<std::string> device;
    bool logged;
  };
  // The refused values miss the form by one thing at a time: "0a1b2C3d" has a capital letter,
  // "0a1b2c3" has seven characters and "0a1b2c3d4" has nine.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"phone", false}, {"0a1b2C3d", false}, {"0a1b2c3", false},
      {"0a1b2c3d4", false},  {"0a1b2c3d", true}, {"01234567", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "A" + std::to_string(i + 1);
    Request r = send_request();
    r.scope = id;  // a different action each time, so no ask is another's twin
    add(make_ask(id, r));
    store_.answer_device = cases[i].device;
    ASSERT_TRUE(answer(id, false));
    const std::string line = ledger_lines().back();
    const std::string key = R"("device":")" + cases[i].device.value_or("") + R"(")";
    EXPECT_EQ(line.find(key) != std::string::npos, cases[i].logged) << line;
    // Looks for the bare word as well, so a device field written with some other value would also
    // be noticed.
    EXPECT_EQ(line.find("device") != std::string::npos, cases[i].logged) << line;
  }
}

// The failure is placed late on purpose: by the time the row in `answers` is inserted, the twin,
// the removal of the older approval and both new approvals have been written inside the
// transaction. All of that has to be gone afterwards.
TEST_F(AsksAnswer, FailedAnswerChangesNothingAndCanBeGivenAgain) {
  add(make_ask("A1", send_request()));
  add(make_ask("A2", send_request()));  // a twin
  // Same agent and same action hash as the ask, so a successful yes would remove it. Its survival
  // shows that the deletion was rolled back too.
  Approval older;
  older.id = "once-A0";
  older.kind = ApprovalKind::Once;
  older.agent_id = "claude-code";
  older.action = ActionKind::Send;
  older.action_hash = store_.asks.at("A1").action_hash;
  ASSERT_TRUE(store_approval(store_, older));
  ASSERT_TRUE(store_.db.exec(
      "CREATE TRIGGER no_answers BEFORE INSERT ON answers BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));

  auto failed = answer("A1", true, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AsksError::Kind::Db);
  // Memory: nothing moved.
  EXPECT_EQ(store_.asks.at("A1").status, AskStatus::Waiting);
  EXPECT_EQ(store_.asks.at("A2").status, AskStatus::Waiting);
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"once-A0"}));
  EXPECT_TRUE(store_.answers.empty());
  EXPECT_TRUE(ledger_lines().empty());
  // Disk: the same.
  {
    AsksStore disk = reopen();
    EXPECT_EQ(disk.asks.at("A1").status, AskStatus::Waiting);
    EXPECT_EQ(disk.asks.at("A2").status, AskStatus::Waiting);
    EXPECT_EQ(disk.approvals, store_.approvals);
    EXPECT_TRUE(disk.answers.empty());
  }

  ASSERT_TRUE(store_.db.exec("DROP TRIGGER no_answers"));
  // The very same call now goes through. The twin is superseded and "once-A0" has given way to the
  // new approvals.
  auto again = answer("A1", true, true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(store_.asks.at("A2").status, AskStatus::Superseded);
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"once-A1", "answer-A1"}));
}

// A rule set that asks for every shell command.
RuleSet ask_for_shell() {
  Rule rule;
  rule.id = "shell.ask";
  rule.service = "shell";
  rule.mode = Mode::Ask;
  RuleSet rules;
  rules.settings.interruption_limit_per_day = 100;
  rules.layers.push_back(Layer{LayerKind::Base, "base", {rule}});
  return rules;
}

// Two commands that agree in their first 60 characters give equal requests, and so the same action
// hash. Telling them apart takes the hash of the whole command.
Request shell_request(std::string_view command) {
  Request r;
  r.agent_id = "claude-code";
  r.action = ActionKind::Write;
  r.service = "shell";
  // The request keeps only the first 60 characters of the command.
  r.scope = "Bash:" + std::string(command.substr(0, 60));
  r.now_unix = kNow;
  return r;
}

TEST_F(AsksAnswer, AlwaysForACommandCoversThatCommandOnly) {
  // This command has 63 characters, so the cut at 60 falls inside "--ci" and the text added in
  // `longer` never reaches the request.
  const std::string command = "npm test -- --reporter=dot --coverage --runInBand --silent --ci";
  const std::string longer = command + "; python other.py";
  ASSERT_EQ(shell_request(command), shell_request(longer));  // the request cannot tell them apart

  Ask ask = make_ask("A1", shell_request(command));
  ask.command_sha256 = command_sha256_of(command);
  add(ask);
  ASSERT_TRUE(answer("A1", true, true));
  // Both the one-time approval and the saved answer carry the hash of the whole command.
  for (const auto& a : store_.approvals) EXPECT_EQ(a.command_sha256, command_sha256_of(command)) << a.id;
  // The engine uses the one-time approval up; the saved answer stays.
  ASSERT_TRUE(remove_approval(store_, "once-A1"));

  const RuleSet rules = ask_for_shell();
  const Request again = shell_request(command);
  // The same request is judged three times against the same approvals, and only the command hash
  // differs. The matching hash is allowed by the saved answer. The hash of the longer command, and
  // no hash at all, fall back to the rule that asks.
  auto same = evaluate_rules(rules, again, store_.approvals, PauseState{5, false, false}, command_sha256_of(command));
  EXPECT_EQ(same.reason, Reason::ApprovedByAnswer);
  EXPECT_EQ(same.outcome.kind, RuleOutcomeKind::Allow);
  auto other = evaluate_rules(rules, again, store_.approvals, PauseState{5, false, false}, command_sha256_of(longer));
  EXPECT_EQ(other.reason, Reason::RuleAsk);
  EXPECT_EQ(other.outcome.kind, RuleOutcomeKind::Ask);
  auto unknown = evaluate_rules(rules, again, store_.approvals, PauseState{5, false, false});
  EXPECT_EQ(unknown.reason, Reason::RuleAsk);

  // Reloaded from disk the binding holds.
  EXPECT_EQ(reopen().approvals[0].command_sha256, command_sha256_of(command));
}

// The command "make" is far shorter than the 60 characters kept, and "always" is still refused:
// what counts is that the ask has no command hash, not whether text was cut off. Both service
// names are treated as commands.
TEST_F(AsksAnswer, AlwaysIsNotOfferedForACommandWhoseTextIsUnknown) {
  for (std::string service : {"shell", "unreadable-command"}) {
    Request r = shell_request("make");
    r.service = service;
    const std::string id = service == "shell" ? "A1" : "A2";
    add(make_ask(id, r));
    EXPECT_EQ(answer(id, true, true).error().text(), "AlwaysNotOffered") << service;
    // The refused "always" left the ask open, so a one-time yes can follow on the same id.
    EXPECT_TRUE(answer(id, true)) << service;  // a plain yes still works
  }
}

}  // namespace
}  // namespace korva
