/*
 * Checks the pass judgement at three depths. The first fixture writes passes, dial and counters
 * straight into an opened engine's store and calls pass_check, so one field can change at a time.
 * The ApplyPassCheck tests feed hand-made verdicts to apply_pass_check without an engine. The
 * second fixture goes through engine_decide on a data folder, where passes and dial are added
 * through the logged and signed calls, and then reads the ledger entries back. There a decision
 * runs from the rules to the pass check, its rewrite of the verdict and the counted use.
 */
#include "core/engine/pass_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/answer.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/pass_store.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;
using korva::testing::test_owner_key;

constexpr std::string_view kAgent = "mcp:connect-mail";
constexpr std::int64_t kNow = 1'767'268'800 + 12 * 3600;  // 2026-01-01 12:00 UTC
constexpr std::int64_t kLater = kNow + 86'400;

// The pass belongs to kAgent and is live at kNow. It leaves values, docs and max_uses alone; a
// test of irreversible sends under autopilot or of named documents sets them itself.
Pass pass_with(std::string id, std::vector<PassOp> does_alone, std::vector<PassOp> asks_first = {},
               std::vector<PassOp> never = {}) {
  Pass pass;
  pass.id = std::move(id);
  pass.agent_id = std::string(kAgent);
  pass.sentence = "handle my mail";
  pass.created = kNow - 60;
  pass.expires_at = kLater;
  pass.does_alone = std::move(does_alone);
  pass.asks_first = std::move(asks_first);
  pass.never = std::move(never);
  return pass;
}

// Both lists become parameters of the same kind, and only the flag differs. values_all_listed
// reads the decisive ones, so the second list is for values that must have no say in the
// judgement.
Request request_with(std::vector<std::string> decisive, std::vector<std::string> other = {}) {
  Request request;
  request.agent_id = std::string(kAgent);
  for (std::string& value : decisive) request.params.push_back(Param{"email", std::move(value), true, Origin{}});
  for (std::string& value : other) request.params.push_back(Param{"email", std::move(value), false, Origin{}});
  return request;
}

// The own flag matters only together with a document: judge adds ".other" to the op when a
// document is given, is not the agent's own and is not in the pass.
PassHint hint_for(std::string service, std::string op, ActionKind action, std::optional<std::string> doc = {},
                  bool own = false) {
  return PassHint{std::move(service), std::move(op), action, std::move(doc), own};
}

// The context of a call of the connector agent with this pass hint.
CallContext context_of(const PassHint& hint) {
  CallContext context;
  context.agent = std::string(kAgent);
  context.pass_hint = hint;
  return context;
}

// The answer when the agent has no live pass or the store is not believed: a refusal with no pass
// id, whereas a refusal judged by a pass names that pass.
const PassCheck kNoPass{std::nullopt, 2, false};

// The store as the check reads it, filled in memory: the check only looks
// at the decoded view, so no document needs signing here.
Engine open_engine(const std::filesystem::path& dir) {
  build_data_folder(dir);
  auto opened = engine_open(dir);
  // A function that returns a value cannot use GoogleTest's ASSERT macros, so a failed opening is
  // thrown and fails the test in the fixture's constructor.
  if (!opened) throw std::runtime_error(opened.error().text());
  return std::move(*opened);
}

class PassCheckStoreTest : public ::testing::Test {
 protected:
  PassCheckStoreTest() : engine_(open_engine(dir_.path())) {}

  PassCheck check(const PassHint& hint, const Request& request = request_with({})) {
    return pass_check(engine_, request, hint, kNow);
  }
  // Declared before engine_, because members are built in this order and the engine opens the
  // folder; on destruction the engine then goes first.
  TempDir dir_;
  Engine engine_;
};

TEST_F(PassCheckStoreTest, WithoutALiveTrustedPassEveryOperationIsRefusedWithoutAPassId) {
  const PassHint read = hint_for("gmail", "read", ActionKind::Read);
  EXPECT_EQ(check(read), kNoPass);  // no pass at all

  Pass other = pass_with("pass-other", {{"*", "read"}});
  other.agent_id = "mcp:connect-calendar";
  engine_.passes.passes = {other};
  EXPECT_EQ(check(read), kNoPass);  // only another agent's pass

  Pass expired = pass_with("pass-expired", {{"*", "read"}});
  expired.expires_at = kNow;  // live only while now is below it
  Pass revoked = pass_with("pass-revoked", {{"*", "read"}});
  engine_.passes.passes = {expired, revoked};
  engine_.passes.revoked.insert("pass-revoked");
  EXPECT_EQ(check(read), kNoPass);

  // A live pass that covers the read is worth nothing in a store that
  // cannot be trusted.
  engine_.passes.passes = {pass_with("pass-live", {{"*", "read"}})};
  // Watch lets a plain read run alone, so this first answer proves that the pass works before each
  // flag takes it away.
  engine_.passes.dial = Dial::Watch;
  EXPECT_EQ(check(read), (PassCheck{"pass-live", 0, false}));
  engine_.passes.tampered = true;
  EXPECT_EQ(check(read), kNoPass);
  engine_.passes.tampered = false;
  engine_.passes.out_of_step = true;
  EXPECT_EQ(check(read), kNoPass);
}

struct JudgeCase {
  const char* name;
  Dial dial;
  Pass pass;
  PassHint hint;
  std::vector<std::string> decisive;
  std::uint32_t uses;
  std::uint8_t level;
  bool counts_use;
};

// judge looks at the lists first, in the order never, asks_first, does_alone, and at the dial only
// when does_alone covers the operation. The rows follow the same path: first the lists, then the
// dial from watch to autopilot.
TEST_F(PassCheckStoreTest, OnePassJudgesByItsListsAndTheDial) {
  const Pass mail = pass_with("p", {{"gmail", "read"},
                                    {"gmail", "draft.create"},
                                    {"gmail", "message.send"},
                                    {"gmail", "draft.delete"},
                                    {"gmail", "custom.blast"},
                                    {"docs", "doc.edit"}});
  Pass listed = mail;
  listed.values = {"ann@example.com", "bob@example.com"};
  listed.max_uses = 3;
  // These two list the same send twice, under does_alone and under a stricter list, so the result
  // depends on which list judge reads first.
  const Pass both_never = pass_with("p", {{"gmail", "message.send"}}, {}, {{"gmail", "message.send"}});
  const Pass both_ask = pass_with("p", {{"gmail", "message.send"}}, {{"gmail", "message.send"}});
  const Pass any_service = pass_with("p", {{"*", "read"}});
  // With max_uses at 0 the test uses < max_uses fails from the start: 0 < 0 is false, and even the
  // first listed send is asked about.
  Pass no_budget = listed;
  no_budget.max_uses = 0;

  const PassHint read = hint_for("gmail", "read", ActionKind::Read);
  const PassHint draft = hint_for("gmail", "draft.create", ActionKind::Write);
  const PassHint edit = hint_for("docs", "doc.edit", ActionKind::Write);
  const PassHint send = hint_for("gmail", "message.send", ActionKind::Send);
  const PassHint remove = hint_for("gmail", "draft.delete", ActionKind::Delete);
  // Not in the effects table: a point of no return, whatever it claims.
  const PassHint unknown_read = hint_for("gmail", "custom.blast", ActionKind::Read);
  const PassHint unknown_send = hint_for("gmail", "custom.blast", ActionKind::Send);
  // The table's row for message.send is a send: read as a write it has no
  // row, and so no way back.
  const PassHint mislabelled = hint_for("gmail", "message.send", ActionKind::Write);

  // Autopilot adds the checks for a send without return. With max_uses 3, a spent count of 2
  // passes 2 < 3 and runs alone as a counted use, while 3 < 3 fails and asks. No decisive value at
  // all also asks, because values_all_listed needs at least one. A delete without return asks even
  // with listed values, since there only Send and Share can run alone. The last operation has no
  // table row, yet as a Send with a listed value it goes through and is counted.
  const std::vector<JudgeCase> cases = {
      {"never beats does_alone", Dial::AutopilotWithinBudget, both_never, send, {}, 0, 2, false},
      {"asks_first beats does_alone", Dial::AutopilotWithinBudget, both_ask, send, {}, 0, 1, false},
      {"not listed", Dial::AutopilotWithinBudget, mail, hint_for("gmail", "message.trash", ActionKind::Delete), {}, 0, 2, false},
      {"other service not covered", Dial::AutopilotWithinBudget, mail, hint_for("outlook", "read", ActionKind::Read), {}, 0, 2, false},
      {"star covers any service", Dial::Watch, any_service, hint_for("outlook", "read", ActionKind::Read), {}, 0, 0, false},

      {"watch: reversible read", Dial::Watch, mail, read, {}, 0, 0, false},
      {"watch: reversible write", Dial::Watch, mail, draft, {}, 0, 1, false},
      {"watch: read without a row", Dial::Watch, mail, unknown_read, {}, 0, 1, false},

      {"draft: read", Dial::Draft, mail, read, {}, 0, 0, false},
      {"draft: draft row", Dial::Draft, mail, draft, {}, 0, 0, false},
      {"draft: reversible edit", Dial::Draft, mail, edit, {}, 0, 1, false},
      {"draft: no return", Dial::Draft, mail, send, {}, 0, 1, false},

      {"undo: reversible edit", Dial::DoWithUndo, mail, edit, {}, 0, 0, false},
      {"undo: no return", Dial::DoWithUndo, mail, send, {}, 0, 1, false},
      {"undo: mislabelled send", Dial::DoWithUndo, mail, mislabelled, {}, 0, 1, false},

      {"auto: reversible", Dial::AutopilotWithinBudget, mail, edit, {}, 0, 0, false},
      {"auto: send, values listed", Dial::AutopilotWithinBudget, listed, send, {"bob@example.com"}, 2, 0, true},
      {"auto: send, all listed", Dial::AutopilotWithinBudget, listed, send, {"bob@example.com", "ann@example.com"}, 0, 0, true},
      {"auto: send, one unlisted", Dial::AutopilotWithinBudget, listed, send, {"bob@example.com", "eve@example.com"}, 0, 1, false},
      {"auto: send, no values", Dial::AutopilotWithinBudget, listed, send, {}, 0, 1, false},
      {"auto: send, budget used", Dial::AutopilotWithinBudget, listed, send, {"bob@example.com"}, 3, 1, false},
      {"auto: send, no budget", Dial::AutopilotWithinBudget, no_budget, send, {"bob@example.com"}, 0, 1, false},
      {"auto: delete is no send", Dial::AutopilotWithinBudget, listed, remove, {"bob@example.com"}, 0, 1, false},
      {"auto: unknown send", Dial::AutopilotWithinBudget, listed, unknown_send, {"bob@example.com"}, 0, 0, true},
  };
  for (const JudgeCase& c : cases) {
    engine_.passes.passes = {c.pass};
    engine_.passes.dial = c.dial;
    engine_.passes.uses.clear();
    if (c.uses > 0) engine_.passes.uses[std::string(kAgent)] = c.uses;
    EXPECT_EQ(check(c.hint, request_with(c.decisive)), (PassCheck{"p", c.level, c.counts_use})) << c.name;
  }
}

TEST_F(PassCheckStoreTest, AutopilotLooksOnlyAtDecisiveValuesAndTheAgentsOwnCount) {
  Pass pass = pass_with("p", {{"gmail", "message.send"}});
  pass.values = {"bob@example.com"};
  pass.max_uses = 1;
  engine_.passes.passes = {pass};
  engine_.passes.dial = Dial::AutopilotWithinBudget;
  const PassHint send = hint_for("gmail", "message.send", ActionKind::Send);

  // A value that decides nothing is not held against the send.
  EXPECT_EQ(check(send, request_with({"bob@example.com"}, {"eve@example.com"})), (PassCheck{"p", 0, true}));
  // Another agent's spent budget is not this agent's.
  engine_.passes.uses["mcp:connect-other"] = 5;
  EXPECT_EQ(check(send, request_with({"bob@example.com"})), (PassCheck{"p", 0, true}));
  // Now 1 < 1 fails, so the same send with the same listed value falls back to a question.
  engine_.passes.uses[std::string(kAgent)] = 1;
  EXPECT_EQ(check(send, request_with({"bob@example.com"})), (PassCheck{"p", 1, false}));
}

TEST_F(PassCheckStoreTest, ADocumentOutsideThePassIsAnotherOperation) {
  Pass pass = pass_with("p", {{"docs", "doc.edit"}});
  // Only doc-report is named. For another document judge checks "doc.edit.other", which does_alone
  // does not cover, so that row gives level 2 and not an ask. The agent's own document and a call
  // without a document keep the plain op.
  pass.docs = {"doc-report"};
  engine_.passes.dial = Dial::DoWithUndo;
  engine_.passes.passes = {pass};

  const struct {
    const char* name;
    std::optional<std::string> doc;
    bool own;
    std::uint8_t level;
  } cases[] = {
      {"no document", std::nullopt, false, 0},
      {"the pass's document", "doc-report", false, 0},
      {"another document", "doc-budget", false, 2},
      {"the agent's own document", "doc-budget", true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(hint_for("docs", "doc.edit", ActionKind::Write, c.doc, c.own)), (PassCheck{"p", c.level, false}))
        << c.name;
  }

  // A pass that names the ".other" form covers other documents only.
  pass.does_alone = {{"docs", "doc.edit.other"}};
  engine_.passes.passes = {pass};
  // Now does_alone holds only the suffixed op: doc-budget turns into it and runs alone, while
  // doc-report stays doc.edit and is not covered.
  EXPECT_EQ(check(hint_for("docs", "doc.edit", ActionKind::Write, "doc-budget")), (PassCheck{"p", 0, false}));
  EXPECT_EQ(check(hint_for("docs", "doc.edit", ActionKind::Write, "doc-report")), (PassCheck{"p", 2, false}));
}

// A never entry ends the loop at once. Otherwise the lowest level wins, and because a later pass
// must be strictly lower to replace the best, the earlier of two equals names the result.
TEST_F(PassCheckStoreTest, SeveralPassesCombineNeverFirstThenLowestLevelThenStoreOrder) {
  engine_.passes.dial = Dial::DoWithUndo;
  const PassHint edit = hint_for("docs", "doc.edit", ActionKind::Write);
  const Pass allows = pass_with("allows", {{"docs", "doc.edit"}});
  const Pass asks = pass_with("asks", {}, {{"docs", "doc.edit"}});
  const Pass asks_too = pass_with("asks-too", {}, {{"*", "doc.edit"}});
  const Pass forbids = pass_with("forbids", {}, {}, {{"docs", "doc.edit"}});
  const Pass forbids_too = pass_with("forbids-too", {}, {}, {{"*", "doc.edit"}});
  // A pass that does not list the operation gives level 2 without on_never, so unlike a stated
  // never it can be outvoted by a pass that asks or allows.
  const Pass silent = pass_with("silent", {{"gmail", "read"}});
  Pass expired_forbids = forbids;
  expired_forbids.id = "expired-forbids";
  expired_forbids.expires_at = kNow - 1;

  const struct {
    const char* name;
    std::vector<Pass> passes;
    PassCheck expected;
  } cases[] = {
      {"allow then ask", {allows, asks}, {"allows", 0, false}},
      {"ask then allow", {asks, allows}, {"allows", 0, false}},
      {"two asks: the earlier", {asks_too, asks}, {"asks-too", 1, false}},
      {"not listed then ask", {silent, asks}, {"asks", 1, false}},
      {"two not listed: the earlier", {silent, pass_with("silent-2", {})}, {"silent", 2, false}},
      {"allow then never", {allows, forbids}, {"forbids", 2, false}},
      {"never then allow", {forbids, allows}, {"forbids", 2, false}},
      {"two nevers: the first", {allows, forbids_too, forbids}, {"forbids-too", 2, false}},
      {"an expired never does not count", {expired_forbids, allows}, {"allows", 0, false}},
  };
  for (const auto& c : cases) {
    engine_.passes.passes = c.passes;
    EXPECT_EQ(check(edit), c.expected) << c.name;
  }
}

// The fixed tier and rule id act as markers: a rewrite must change the rule id to the pass and
// leave the tier as it was.
RuleVerdict verdict_of(RuleOutcomeKind kind, Reason reason) {
  RuleVerdict v;
  v.outcome.kind = kind;
  v.reason = reason;
  v.tier = Tier::MoneySend;
  v.rule_id = "base.send";
  return v;
}

// Level 0 changes only an Ask whose reason is RuleAsk, so asks raised for the origin or a limit
// still reach the person. Level 1 changes only an Allow that no one-time approval backs. Level 2
// changes whatever is not already a Deny. The row without a pass ends with no rule id, because the
// empty pass id is copied over base.send.
TEST(ApplyPassCheckTest, RewritesOnlyTheThreeCombinationsAndNamesThePass) {
  const PassCheck allow{"pass-a", 0, false};
  const PassCheck ask{"pass-a", 1, false};
  const PassCheck deny{"pass-a", 2, false};
  using K = RuleOutcomeKind;
  const struct {
    const char* name;
    RuleVerdict before;
    PassCheck check;
    K kind;
    Reason reason;
    std::optional<std::string> rule;
  } cases[] = {
      {"allow lifts a rule's ask", verdict_of(K::Ask, Reason::RuleAsk), allow, K::Allow, Reason::ApprovedByPass, "pass-a"},
      {"allow leaves an origin lock", verdict_of(K::Ask, Reason::OriginLock), allow, K::Ask, Reason::OriginLock, "base.send"},
      {"allow leaves an over-limit ask", verdict_of(K::Ask, Reason::ExceededAsk), allow, K::Ask, Reason::ExceededAsk, "base.send"},
      {"allow leaves a parked action", verdict_of(K::Park, Reason::ParkedForBrief), allow, K::Park, Reason::ParkedForBrief, "base.send"},
      {"allow leaves an allow", verdict_of(K::Allow, Reason::RuleAllow), allow, K::Allow, Reason::RuleAllow, "base.send"},
      {"ask holds a rule's allow", verdict_of(K::Allow, Reason::RuleAllow), ask, K::Ask, Reason::PassAsk, "pass-a"},
      {"ask leaves an ask", verdict_of(K::Ask, Reason::RuleAsk), ask, K::Ask, Reason::RuleAsk, "base.send"},
      {"ask leaves a parked action", verdict_of(K::Park, Reason::ParkedForBrief), ask, K::Park, Reason::ParkedForBrief, "base.send"},
      {"deny refuses an allow", verdict_of(K::Allow, Reason::RuleAllow), deny, K::Deny, Reason::PassDeny, "pass-a"},
      {"deny refuses an ask", verdict_of(K::Ask, Reason::RuleAsk), deny, K::Deny, Reason::PassDeny, "pass-a"},
      {"deny refuses a parked action", verdict_of(K::Park, Reason::ParkedForBrief), deny, K::Deny, Reason::PassDeny, "pass-a"},
      {"no pass: the rule goes too", verdict_of(K::Allow, Reason::RuleAllow), kNoPass, K::Deny, Reason::PassDeny, std::nullopt},
      {"a rules deny stays", verdict_of(K::Deny, Reason::RuleNever), allow, K::Deny, Reason::RuleNever, "base.send"},
      {"a rules deny keeps its reason", verdict_of(K::Deny, Reason::RuleNever), deny, K::Deny, Reason::RuleNever, "base.send"},
  };
  for (const auto& c : cases) {
    RuleVerdict v = c.before;
    apply_pass_check(v, c.check);
    EXPECT_EQ(v.outcome.kind, c.kind) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.rule_id, c.rule) << c.name;
    EXPECT_EQ(v.tier, Tier::MoneySend) << c.name;
  }
}

TEST(ApplyPassCheckTest, ADenyDropsTheValuesAndTheOneTimeApprovalButKeepsTheTier) {
  RuleVerdict v = verdict_of(RuleOutcomeKind::Ask, Reason::OriginLock);
  v.locked_values = {"eve@example.com"};
  v.consume_once = "once-A1";
  v.tier = Tier::IrreversibleFlagged;
  apply_pass_check(v, PassCheck{"pass-a", 2, false});
  EXPECT_EQ(v.outcome.kind, RuleOutcomeKind::Deny);
  EXPECT_TRUE(v.locked_values.empty());
  EXPECT_FALSE(v.consume_once);
  EXPECT_EQ(v.tier, Tier::IrreversibleFlagged);

  // A rules deny is left exactly as it was.
  RuleVerdict never = verdict_of(RuleOutcomeKind::Deny, Reason::OriginLock);
  never.locked_values = {"eve@example.com"};
  const RuleVerdict before = never;
  apply_pass_check(never, PassCheck{"pass-a", 2, false});
  EXPECT_EQ(never, before);
}

TEST(ApplyPassCheckTest, APassThatAsksFirstAcceptsThePersonsYesToThisAction) {
  // The person already answered this very action: asking again would open
  // a new ask after every yes and the operation could never run.
  RuleVerdict v = verdict_of(RuleOutcomeKind::Allow, Reason::ApprovedOnce);
  v.rule_id = "once-A1";
  // This field is what tells the two kinds of Allow apart: without it the same level 1 would turn
  // the verdict into an Ask with reason PassAsk.
  v.consume_once = "once-A1";
  const RuleVerdict before = v;
  apply_pass_check(v, PassCheck{"pass-a", 1, false});
  EXPECT_EQ(v, before);
}

// The whole decision over a real data folder: the check, its rewrite, the
// counted uses in the ledger and the signed store on disk.
class PassDecisionTest : public ::testing::Test {
 protected:
  PassDecisionTest() {
    build_data_folder(dir_.path());
    open();
  }

  // Also called in the middle of a test to stand for a restart: what comes back afterwards was
  // read from the folder and not kept in memory.
  void open() {
    // The old engine goes first, so two engines do not hold the same folder and ledger at once.
    engine_.reset();
    auto opened = engine_open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_ = std::make_unique<Engine>(std::move(*opened));
    // The sends here go to addresses nobody has seen; the origin lock
    // would hold every one of them before the pass is even asked.
    engine_->rules.settings.origin_lock = false;
  }

  void add(const Pass& pass) {
    const PassChangeOutcome out = add_pass(engine_->passes, engine_->log, test_owner_key(), pass);
    ASSERT_TRUE(out.logged);
    ASSERT_TRUE(out.saved.has_value());
  }

  void dial(Dial d) {
    const PassChangeOutcome out = set_pass_dial(engine_->passes, engine_->log, test_owner_key(), d, kNow - 30);
    ASSERT_TRUE(out.logged && out.saved.has_value());
  }

  // Builds the call from a tool name and JSON arguments, puts the hint into its context and
  // decides at kNow. The decision also leaves a ledger entry, which bodies_of can read back.
  Decision decide(const PassHint& hint, std::string_view tool, std::string_view input_json) {
    return engine_decide(*engine_, read_tool_call(std::string(tool), parse_json(input_json).value(), "", context_of(hint)),
                         kNow, 0);
  }

  Decision send_to(std::string_view address) {
    return decide(hint_for("gmail", "message.send", ActionKind::Send), "mcp__gmail__send_email",
                  std::string(R"({"to":")") + std::string(address) + R"("})");
  }

  // Gives the parsed bodies of one kind in the order the ledger returns them; tests rely on that
  // order for the first, last and fourth decision.
  std::vector<Json> bodies_of(std::string_view kind) {
    std::vector<Json> out;
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const LogEntry& e : *all) {
      if (e.kind == kind) out.push_back(parse_json(e.body).value());
    }
    return out;
  }

  // Keeps a null apart from a member that is missing or of another type, which comes back as "?";
  // an empty string stays empty. The tests need this, as a refusal without a pass logs an empty
  // pass but a null rule.
  static std::string text(const Json& j, std::string_view name) {
    const Json* v = j.find(name);
    return v && v->is_string() ? v->as_string() : v && v->is_null() ? "null" : "?";
  }

  // Lets three sends to the one listed address run alone under autopilot. The values must hold
  // every decisive value the send yields, or values_all_listed fails and the send is asked about
  // instead.
  Pass mail_pass() {
    Pass pass = pass_with(new_pass_id(kNow - 60), {{"gmail", "message.send"}, {"gmail", "read"}});
    pass.values = {"bob@example.com", "example.com"};
    pass.max_uses = 3;
    return pass;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(PassDecisionTest, AConnectorWithoutAPassIsRefusedWhateverTheRulesSay) {
  // Reading is allowed by the rules, sending asked: both are refused.
  const Decision read = decide(hint_for("gmail", "read", ActionKind::Read), "mcp__gmail__read_inbox", "{}");
  EXPECT_EQ(read.outcome, Outcome::Deny);
  EXPECT_EQ(read.reason, Reason::PassDeny);
  EXPECT_EQ(read.message, AgentMessage::refused(Reason::PassDeny));
  const Decision send = send_to("bob@example.com");
  EXPECT_EQ(send.outcome, Outcome::Deny);
  EXPECT_EQ(send.reason, Reason::PassDeny);
  EXPECT_FALSE(send.ask_id);

  const std::vector<Json> decisions = bodies_of("decision");
  ASSERT_EQ(decisions.size(), 2u);
  for (const Json& d : decisions) {
    // With no pass the check has no id to give: the pass member is logged empty, and the rule is
    // null because the refusal overwrote the id the rules had set.
    EXPECT_EQ(text(d, "pass"), "");
    EXPECT_EQ(text(d, "pass_verdict"), "deny");
    EXPECT_EQ(text(d, "reason"), "pass_deny");
    EXPECT_EQ(text(d, "rule"), "null");
  }
}

TEST_F(PassDecisionTest, AutopilotAllowsMaxUsesSendsCountingEachThenAsks) {
  const Pass pass = mail_pass();
  add(pass);
  dial(Dial::AutopilotWithinBudget);

  // The counts before these sends are 0, 1 and 2, all below max_uses 3. The rules ask about a
  // send, and level 0 turns that ask into ApprovedByPass.
  for (int i = 1; i <= 3; ++i) {
    const Decision d = send_to("bob@example.com");
    EXPECT_EQ(d.outcome, Outcome::Allow) << i;
    EXPECT_EQ(d.reason, Reason::ApprovedByPass) << i;
  }
  const Decision fourth = send_to("bob@example.com");
  EXPECT_EQ(fourth.outcome, Outcome::Ask);
  // The pass now asks, as 3 < 3 fails. The rules were asking already, so the verdict keeps their
  // reason and rule id, and PassAsk does not appear.
  EXPECT_EQ(fourth.reason, Reason::RuleAsk);

  const std::vector<Json> uses = bodies_of("pass");
  std::vector<std::string> counted;
  for (const Json& body : uses) {
    // The creation of the pass and the dial change are logged under the same kind, so the event
    // name picks out the counted uses. These carry no pass id: the count belongs to the agent.
    if (text(body, "event") != "pass.uses") continue;
    EXPECT_EQ(text(body, "agent"), kAgent);
    EXPECT_EQ(text(body, "pass_id"), "");
    counted.push_back(json_compact(*body.find("n")));
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"1", "2", "3"}));

  const std::vector<Json> decisions = bodies_of("decision");
  ASSERT_EQ(decisions.size(), 4u);
  EXPECT_EQ(text(decisions[0], "rule"), pass.id);
  EXPECT_EQ(text(decisions[0], "pass"), pass.id);
  EXPECT_EQ(text(decisions[0], "pass_verdict"), "allow");
  EXPECT_EQ(text(decisions[0], "reason"), "approved_by_pass");
  EXPECT_EQ(text(decisions[3], "pass_verdict"), "ask");
  EXPECT_EQ(text(decisions[3], "rule"), "base.send");

  // The signed counter on disk holds the count, and the store agrees with
  // the ledger when the engine opens again.
  const PassStore saved = load_pass_store(dir_.path(), test_owner_key().public_key_hex());
  EXPECT_FALSE(saved.tampered);
  EXPECT_EQ(saved.uses.at(std::string(kAgent)), 3u);
  // The count found after this comes from disk. Ledger entry and saved counter were written for
  // the same number, so neither flag is raised.
  open();
  EXPECT_FALSE(engine_->passes.tampered);
  EXPECT_FALSE(engine_->passes.out_of_step);
  EXPECT_EQ(engine_->passes.uses.at(std::string(kAgent)), 3u);
  EXPECT_EQ(send_to("bob@example.com").outcome, Outcome::Ask);  // still spent after a restart
}

TEST_F(PassDecisionTest, TheDialDecidesOperationsThePassLetsRunAlone) {
  add(mail_pass());
  // The send is in does_alone, so only the dial keeps it from running alone; watch lets plain
  // reads through and asks about the rest.
  dial(Dial::Watch);
  // The rules allow reading; the pass lets a read run alone.
  const Decision read = decide(hint_for("gmail", "read", ActionKind::Read), "mcp__gmail__read_inbox", "{}");
  EXPECT_EQ(read.outcome, Outcome::Allow);
  EXPECT_EQ(read.reason, Reason::RuleAllow);
  // A send the rules ask about stays asked under watch.
  const Decision send = send_to("bob@example.com");
  EXPECT_EQ(send.outcome, Outcome::Ask);
  EXPECT_EQ(send.reason, Reason::RuleAsk);

  // The connector claims a write the rules allow: the dial holds it.
  engine_->rules.layers[0].rules[1].mode = Mode::Allow;  // base.write
  // The hint names the op read, which the pass covers, but its action is Write. That makes
  // safe_read false, so watch asks and level 1 turns the rules' Allow into PassAsk.
  const Decision write =
      decide(hint_for("gmail", "read", ActionKind::Write), "mcp__gmail__update_label", R"({"label":"x"})");
  EXPECT_EQ(write.outcome, Outcome::Ask);
  EXPECT_EQ(write.reason, Reason::PassAsk);
  const Json last = bodies_of("decision").back();
  EXPECT_EQ(text(last, "reason"), "pass_ask");
  EXPECT_EQ(text(last, "pass_verdict"), "ask");
  EXPECT_EQ(bodies_of("pass").size(), 2u);  // created and dial: nothing counted
}

TEST_F(PassDecisionTest, AnOperationThePassAsksAboutRunsOnceAfterThePersonsYes) {
  Pass pass = mail_pass();
  // The send now stands in both lists; asks_first is read before does_alone, so even autopilot
  // with a listed value has to ask.
  pass.asks_first = {{"gmail", "message.send"}};
  add(pass);
  dial(Dial::AutopilotWithinBudget);

  const Decision asked = send_to("bob@example.com");
  ASSERT_EQ(asked.outcome, Outcome::Ask);
  ASSERT_TRUE(asked.ask_id);
  ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, false, kNow, engine_->log,
      engine_->data_dir.value_or(""), "app").has_value());

  // The same send again: the person's yes lets it run once, uncounted.
  const Decision retried = send_to("bob@example.com");
  EXPECT_EQ(retried.outcome, Outcome::Allow);
  // The approval sets consume_once, and apply_pass_check leaves such an Allow alone even though
  // the pass still says ask.
  EXPECT_EQ(retried.reason, Reason::ApprovedOnce);
  // Level 1 has counts_use false, so a send the person approved does not spend the autopilot
  // budget.
  EXPECT_FALSE(engine_->passes.uses.contains(std::string(kAgent)));
  // The yes is used up: the next one is asked again.
  EXPECT_EQ(send_to("bob@example.com").outcome, Outcome::Ask);
}

TEST_F(PassDecisionTest, AnActionTheRulesAllowButThePassAsksAboutRunsOnceAfterTheYes) {
  // The rules allow the write outright, so they never look at approvals;
  // the pass still wants the person asked. Their yes must let it run once.
  add(mail_pass());
  dial(Dial::Watch);
  engine_->rules.layers[0].rules[1].mode = Mode::Allow;  // base.write
  // The three calls must be identical, because the yes is tied to this very action.
  const auto write = [&] {
    return decide(hint_for("gmail", "read", ActionKind::Write), "mcp__gmail__update_label", R"({"label":"x"})");
  };

  const Decision asked = write();
  ASSERT_EQ(asked.outcome, Outcome::Ask);
  ASSERT_EQ(asked.reason, Reason::PassAsk);
  ASSERT_TRUE(asked.ask_id);
  ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, false, kNow, engine_->log,
      engine_->data_dir.value_or(""), "app").has_value());

  const Decision retried = write();
  EXPECT_EQ(retried.outcome, Outcome::Allow);
  EXPECT_EQ(retried.reason, Reason::ApprovedOnce);
  const Json last = bodies_of("decision").back();
  // The pass still says ask; what changed is the verdict, so the log shows both the pass's view
  // and the yes that let the call run.
  EXPECT_EQ(text(last, "pass_verdict"), "ask");
  EXPECT_EQ(text(last, "reason"), "approved_once");
  // The yes is used up: the next identical write is asked again.
  const Decision again = write();
  EXPECT_EQ(again.outcome, Outcome::Ask);
  EXPECT_EQ(again.reason, Reason::PassAsk);
}

// A yes lasts 900 seconds: it is live while the time is before its expiry,
// and at the expiry second itself the same call is asked about again. Both
// places that look for it agree: the policy core (the rules ask about the
// send) and the decision's own look-up (the rules allow the write, the pass
// asks).
TEST_F(PassDecisionTest, AYesEndsAtItsExpirySecondWhereverItIsLookedFor) {
  Pass pass = mail_pass();
  pass.asks_first = {{"gmail", "message.send"}};
  add(pass);
  dial(Dial::Watch);
  engine_->rules.layers[0].rules[1].mode = Mode::Allow;  // base.write

  // The time is a parameter because the fixture's decide() is fixed to kNow.
  struct Case {
    std::string name;
    std::function<Decision(std::int64_t)> call;
  };
  const std::vector<Case> cases = {
      {"send, approval found by the rules",
       [&](std::int64_t now) {
         const CallContext context = context_of(hint_for("gmail", "message.send", ActionKind::Send));
         return engine_decide(
             *engine_, read_tool_call("mcp__gmail__send_email", parse_json(R"({"to":"bob@example.com"})").value(), "", context),
             now, 0);
       }},
      {"write, approval found by the decision",
       [&](std::int64_t now) {
         const CallContext context = context_of(hint_for("gmail", "read", ActionKind::Write));
         return engine_decide(
             *engine_, read_tool_call("mcp__gmail__update_label", parse_json(R"({"label":"x"})").value(), "", context),
             now, 0);
       }},
  };
  // The time runs on through both cases and does not go back: the first uses kNow, +900 and +1799,
  // and the second starts at +1800. The pass lasts until kLater, so only the approval runs out.
  std::int64_t now = kNow;
  for (const Case& c : cases) {
    // Asked and answered yes at `now`; tried again at the expiry second.
    Decision asked = c.call(now);
    ASSERT_EQ(asked.outcome, Outcome::Ask) << c.name;
    ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, false, now, engine_->log,
        engine_->data_dir.value_or(""), "app").has_value());
    now += 900;
    const Decision at_expiry = c.call(now);
    EXPECT_EQ(at_expiry.outcome, Outcome::Ask) << c.name;
    EXPECT_NE(at_expiry.reason, Reason::ApprovedOnce) << c.name;

    // The new ask, answered yes, tried one second before its expiry.
    ASSERT_TRUE(at_expiry.ask_id) << c.name;
    ASSERT_TRUE(asks_answer(engine_->asks, *at_expiry.ask_id, true, false, now, engine_->log,
        engine_->data_dir.value_or(""), "app").has_value());
    // 899 seconds after the second yes, one short of its end, so it still counts and is used up
    // here.
    now += 899;
    const Decision before_expiry = c.call(now);
    EXPECT_EQ(before_expiry.outcome, Outcome::Allow) << c.name;
    EXPECT_EQ(before_expiry.reason, Reason::ApprovedOnce) << c.name;
    // Steps to the end of that approval, where the next case starts with a fresh ask.
    now += 1;
  }
}

TEST_F(PassDecisionTest, AUseThatCannotBeRecordedRefusesTheSendAndKeepsTheCounter) {
  add(mail_pass());
  dial(Dial::AutopilotWithinBudget);
  // count_pass_use returns before pass_store_finish_change in the first two failures, so an
  // unchanged seq shows that no store change was completed.
  const std::uint64_t seq = engine_->passes.seq;

  // No owner key: nothing is written.
  std::optional<OwnerKey> key = std::exchange(engine_->owner_key, std::nullopt);
  Decision d = send_to("bob@example.com");
  EXPECT_EQ(d.outcome, Outcome::Deny);
  EXPECT_EQ(d.reason, Reason::PassDeny);
  EXPECT_EQ(engine_->passes.seq, seq);
  EXPECT_FALSE(engine_->passes.uses.contains(std::string(kAgent)));
  // Put back, so that the next call gets past the key and fails at the ledger instead.
  engine_->owner_key = std::move(key);

  // The ledger refuses the "pass" entry: the counter is not replaced.
  ASSERT_TRUE(engine_->log.exec("CREATE TEMP TRIGGER no_pass BEFORE INSERT ON log_entries WHEN NEW.kind='pass' "
                                "BEGIN SELECT RAISE(ABORT, 'full'); END"));
  // The trigger stops only entries of kind pass, so the decision entry is still written and the
  // refusal can be read back below.
  d = send_to("bob@example.com");
  EXPECT_EQ(d.reason, Reason::PassDeny);
  EXPECT_EQ(engine_->passes.seq, seq);
  EXPECT_FALSE(engine_->passes.uses.contains(std::string(kAgent)));
  ASSERT_TRUE(engine_->log.exec("DROP TRIGGER temp.no_pass"));

  // The store cannot be saved: refused too.
  const std::optional<std::filesystem::path> folder = engine_->passes.data_folder;
  // The folder does not exist, so the save fails; the ledger has already taken its entry for this
  // use by then.
  engine_->passes.data_folder = dir_.path() / "missing" / "folder";
  d = send_to("bob@example.com");
  EXPECT_EQ(d.reason, Reason::PassDeny);
  engine_->passes.data_folder = folder;

  const std::vector<Json> decisions = bodies_of("decision");
  ASSERT_EQ(decisions.size(), 3u);
  for (const Json& body : decisions) {
    EXPECT_EQ(json_compact(*body.find("outcome")), R"({"kind":"deny"})");
    EXPECT_EQ(text(body, "reason"), "pass_deny");
    // The check itself allowed; the refusal came from the count.
    EXPECT_EQ(text(body, "pass_verdict"), "allow");
  }
}

TEST(CountPassUseTest, ACountAtTheTopStaysThere) {
  TempDir dir;
  build_data_folder(dir.path());
  auto opened = engine_open(dir.path());
  ASSERT_TRUE(opened.has_value());
  Engine& engine = *opened;
  engine.passes.uses[std::string(kAgent)] = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(count_pass_use(engine, kAgent, kNow));
  EXPECT_EQ(engine.passes.uses.at(std::string(kAgent)), std::numeric_limits<std::uint32_t>::max());
  // The use is still logged and the store saved once, even though the number stays the same.
  EXPECT_EQ(engine.passes.seq, 1u);
}

}  // namespace
}  // namespace korva
