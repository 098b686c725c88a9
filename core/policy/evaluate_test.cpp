/*
 * Pins down, case by case, which outcome, reason, tier and rule id evaluate_rules gives, and the
 * tiers of tier_for_action. Small builders make a rule, a one-layer rule set, a request and an
 * approval that match one another by default, so a case changes just the field it is about. Tests
 * with many cases loop over a table and pass its label to the checks, so that a failure names its
 * row. The tests go through the stages a verdict can be settled at: kill switch, matching rules,
 * conditions, origin lock, approvals, then pauses and parking. No state is shared between tests;
 * rule sets and requests are copied before they are changed.
 */
#include "core/policy/evaluate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korva {
namespace {

// Requests carry this fixed time, so the expiry cases can sit exactly on the boundary (kNow
// against kNow + 1) without reading a clock.
constexpr std::int64_t kNow = 1'700'000'000;

// With no action given the rule matches whatever the request does. Agent, service and scope stay
// unset too, so a test narrows the rule by setting them afterwards.
Rule rule(std::string id, Mode mode, std::optional<ActionKind> action = std::nullopt) {
  Rule r;
  r.id = std::move(id);
  r.mode = mode;
  r.action = action;
  return r;
}

// Puts the rules in one Base layer, without which nothing can be allowed. The limit of 100 keeps
// low-tier asks from being parked: with a limit of 0 they would be parked at 0 interruptions, and
// the cases expecting Ask would fail.
RuleSet base(std::vector<Rule> rules) {
  RuleSet set;
  set.settings.interruption_limit_per_day = 100;
  set.layers.push_back(Layer{LayerKind::Base, "base", std::move(rules)});
  return set;
}

// The scope is chosen for the prefix cases: "scope/" is a prefix of "scope/a" and "scope/b" is
// not. Amount, destination, price and params are left unset, and several cases depend on that
// absence.
Request request(ActionKind action, std::string service = "svc") {
  Request r;
  r.agent_id = "claude-code";
  r.action = action;
  r.service = std::move(service);
  r.scope = "scope/a";
  r.now_unix = kNow;
  r.minute_of_day = 720;
  return r;
}

// Names the same agent as request(), so it covers a matching action until a test narrows it. It
// sets no action hash, so an approval of kind Once built here covers nothing until one is added.
Approval approval(std::string id, ApprovalKind kind, ActionKind action) {
  Approval a;
  a.id = std::move(id);
  a.kind = kind;
  a.agent_id = "claude-code";
  a.action = action;
  return a;
}

// The parts of a verdict most cases look at.
struct Expect {
  RuleOutcomeKind outcome;
  Reason reason;
  Tier tier;
  // Empty when no rule decided. When an approval allowed the action it holds the approval's id,
  // not the id of the rule that asked.
  std::optional<std::string> rule_id;
};

// Reason and tier are compared by name so that a failure prints words. The note must be empty for
// each outcome, Park included. consume_once and locked_values are not looked at here; tests that
// care about them check them separately.
void expect_verdict(const RuleVerdict& v, const Expect& e, const std::string& label) {
  EXPECT_EQ(v.outcome.kind, e.outcome) << label;
  EXPECT_EQ(reason_name(v.reason), reason_name(e.reason)) << label;
  EXPECT_EQ(tier_name(v.tier), tier_name(e.tier)) << label;
  EXPECT_EQ(v.rule_id, e.rule_id) << label;
  EXPECT_TRUE(v.outcome.note.empty()) << label;
}

using O = RuleOutcomeKind;
using R = Reason;

// Holds the tier of an action by itself. evaluate_rules can report a stricter one, for instance
// after an exceeded trade or an engaged origin lock.
TEST(EvaluateRules, TierForAction) {
  struct Case {
    ActionKind action;
    Tier plain;
    Tier flagged;
  };
  // Two rows ignore the flag: delete is in the flagged tier without it, and withdraw stays Never
  // with it. So withdraw has to be settled before the flag is considered, or a flagged withdraw
  // would drop out of Never.
  const std::vector<Case> cases = {
      {ActionKind::Read, Tier::Low, Tier::IrreversibleFlagged},
      {ActionKind::Write, Tier::Low, Tier::IrreversibleFlagged},
      {ActionKind::Secret, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Send, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Share, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Pay, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Spend, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Push, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Trade, Tier::MoneySend, Tier::IrreversibleFlagged},
      {ActionKind::Delete, Tier::IrreversibleFlagged, Tier::IrreversibleFlagged},
      {ActionKind::Withdraw, Tier::Never, Tier::Never},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_for_action(c.action, false), c.plain) << action_kind_name(c.action);
    EXPECT_EQ(tier_for_action(c.action, true), c.flagged) << action_kind_name(c.action);
  }
}

// Sets up what could otherwise let an action through, an allow rule, a mandate and both pauses,
// and expects the switch to win over them together.
TEST(EvaluateRules, KillSwitchDeniesEverything) {
  RuleSet rules = base({rule("all", Mode::Allow)});
  rules.settings.kill_switch = true;
  // Covers only the withdraw request of the loop below; the read and the pay are left to the allow
  // rule and the pauses.
  std::vector<Approval> approvals = {approval("m", ApprovalKind::Mandate, ActionKind::Withdraw)};
  const PauseState paused{0, true, true};
  // The tier is still worked out from the action although the switch has already decided, while
  // the rule id stays empty because no rule was the reason.
  for (auto [action, tier] : {std::pair{ActionKind::Withdraw, Tier::Never}, std::pair{ActionKind::Read, Tier::Low},
                              std::pair{ActionKind::Pay, Tier::MoneySend}}) {
    auto v = evaluate_rules(rules, request(action), approvals, paused);
    expect_verdict(v, {O::Deny, R::KillSwitch, tier, std::nullopt}, std::string(action_kind_name(action)));
    EXPECT_FALSE(v.consume_once);
    EXPECT_TRUE(v.locked_values.empty());
  }
}

// Each row judges the same write request, so the differences come from the rule sets alone. A rule
// that fails to match on agent, service, scope, action or expiry must have no influence, even when
// its mode is Never.
TEST(EvaluateRules, MatchingAndLayers) {
  Rule scoped = rule("scoped", Mode::Allow);
  // A rule's scope is a prefix: this one matches the request's "scope/a", while "scope/b" in the
  // next rule does not.
  scoped.scope = "scope/";
  Rule other_scope = rule("other-scope", Mode::Never);
  other_scope.scope = "scope/b";
  Rule other_agent = rule("other-agent", Mode::Never);
  other_agent.agent = "openclaw";
  Rule other_service = rule("other-service", Mode::Never);
  other_service.service = "Svc";  // byte for byte
  Rule expired = rule("expired", Mode::Allow);
  // The end is exclusive: a rule applies while now is before expires_at. At kNow it is already
  // passed over, at kNow + 1 it still counts.
  expired.conditions.expires_at = kNow;
  Rule live = rule("live", Mode::Allow);
  live.conditions.expires_at = kNow + 1;

  struct Case {
    std::string label;
    RuleSet rules;
    Expect expect;
  };
  // Has no Base layer. The other layers can only tighten what the base makes possible, so two
  // allows here still end in NoRule.
  RuleSet only_space;
  only_space.layers = {Layer{LayerKind::Space, "s", {rule("s.allow", Mode::Allow)}},
                       Layer{LayerKind::Agent, "a", {rule("a.allow", Mode::Allow)}}};
  RuleSet allow_then_space_ask = base({rule("b.allow", Mode::Allow)});
  allow_then_space_ask.layers.push_back(Layer{LayerKind::Space, "s", {rule("s.ask", Mode::Ask)}});
  // Copied from the set without a base, then given a Never. The reason must remain NoRule and not
  // RuleNever, because the missing base is reported first.
  RuleSet space_never_no_base = only_space;
  space_never_no_base.layers[0].rules.push_back(rule("s.never", Mode::Never));
  // The strictest matching rule wins across layers, so a Never in a later layer overrides the
  // base's allow and its id is the one reported.
  RuleSet never_beats_base_allow = base({rule("b.allow", Mode::Allow)});
  never_beats_base_allow.layers.push_back(Layer{LayerKind::Pack, "p", {rule("p.never", Mode::Never)}});

  // Between two rules of equal strictness the earlier one is kept, so "ask1" is reported and not
  // "ask2". In the scope row four Never rules come before the allow, and each fails to match for a
  // different reason: scope, agent, service and action.
  const std::vector<Case> cases = {
      {"only space and agent layers", only_space, {O::Deny, R::NoRule, Tier::Low, std::nullopt}},
      {"no base even with never", space_never_no_base, {O::Deny, R::NoRule, Tier::Low, std::nullopt}},
      {"empty rule set", RuleSet{}, {O::Deny, R::NoRule, Tier::Low, std::nullopt}},
      {"later stricter space rule", allow_then_space_ask, {O::Ask, R::RuleAsk, Tier::Low, "s.ask"}},
      {"two asks keep the first", base({rule("ask1", Mode::Ask), rule("ask2", Mode::Ask)}),
       {O::Ask, R::RuleAsk, Tier::Low, "ask1"}},
      {"never from another layer", never_beats_base_allow, {O::Deny, R::RuleNever, Tier::Never, "p.never"}},
      {"scope prefix and non-matching rules",
       base({other_scope, other_agent, other_service, rule("w", Mode::Never, ActionKind::Read), scoped}),
       {O::Allow, R::RuleAllow, Tier::Low, "scoped"}},
      {"rule expiring now is passed over", base({expired}), {O::Deny, R::NoRule, Tier::Low, std::nullopt}},
      {"rule expiring later applies", base({live}), {O::Allow, R::RuleAllow, Tier::Low, "live"}},
  };
  for (const auto& c : cases) {
    expect_verdict(evaluate_rules(c.rules, request(ActionKind::Write), {}, PauseState{}), c.expect, c.label);
  }
}

// Takes one allow rule, gives it one condition at a time and judges one request. A condition that
// does not hold makes the rule exceeded; it does not make the rule stop matching, so the id stays
// "r" either way.
TEST(EvaluateRules, AllowRuleConditions) {
  struct Case {
    std::string label;
    Conditions conditions;
    Request request;
    bool exceeded;
  };
  // Spending already done is given apart from the amount, since the day and week limits apply to
  // the sum: 800 spent plus 300 is 1100 and breaks a limit of 1000, while 700 plus 300 just meets
  // it.
  auto pay = [](std::optional<std::int64_t> amount, std::int64_t spent_today = 0, std::int64_t spent_week = 0) {
    Request r = request(ActionKind::Pay);
    r.amount = amount;
    r.usage.spent_today = spent_today;
    r.usage.spent_week = spent_week;
    return r;
  };
  auto at_minute = [](std::uint16_t minute) {
    Request r = request(ActionKind::Write);
    r.minute_of_day = minute;
    return r;
  };
  auto with_param = [](ActionKind action, Origin origin, bool decisive) {
    Request r = request(action);
    r.params = {Param{"to", "x@example.com", decisive, std::move(origin)}};
    return r;
  };
  Conditions per_action;
  // The limit itself is still allowed: 500 passes and 501 does not.
  per_action.max_amount_per_action = 500;
  Conditions per_day;
  per_day.max_amount_per_day = 1000;
  Conditions per_week;
  per_week.max_amount_per_week = 1000;
  Conditions to_bob;
  // Once a list is set, a request with no destination fails it just as an unlisted one does.
  to_bob.destinations = std::vector<std::string>{"bob"};
  Conditions count;
  // The request being judged counts as one more: 2 today plus this one is 3 and passes, 3 plus
  // this one is 4 and does not.
  count.max_count_per_day = 3;
  Conditions attach;
  attach.max_attachment_bytes = 10;
  Conditions night_work;
  // A start later than the end means the window runs across midnight. The start is inside and the
  // end outside, so 1320, 1380 and 100 are in it, while 360 and 600 are not.
  night_work.working_hours = MinuteWindow{1320, 360};
  Conditions no_work;
  // Equal start and end make an empty window, not a whole day. As working hours that means no
  // minute is allowed, so both 540 and 0 are exceeded.
  no_work.working_hours = MinuteWindow{540, 540};
  Conditions day_work;
  day_work.working_hours = MinuteWindow{540, 1020};
  Conditions quiet_none;
  // The same empty window as quiet hours has the opposite effect: no minute is quiet, so nothing
  // is held back.
  quiet_none.quiet_hours = MinuteWindow{540, 540};
  Conditions quiet_night;
  quiet_night.quiet_hours = MinuteWindow{1320, 360};
  Conditions quiet_day;
  quiet_day.quiet_hours = MinuteWindow{540, 1020};
  Conditions trusted;
  // Only decisive params count. An untrusted, sensitive or unknown origin fails the condition, a
  // person's answer passes, and an untrusted value that is not decisive is ignored.
  trusted.origin_trusted_only = true;
  Conditions lasting;
  lasting.effect_at_most = Effect::Lasting;

  Request bob = request(ActionKind::Send);
  bob.destination = "bob";
  Request alice = request(ActionKind::Send);
  alice.destination = "alice";
  Request counted = request(ActionKind::Send);
  counted.usage.count_today = 2;
  Request counted_out = request(ActionKind::Send);
  counted_out.usage.count_today = 3;
  Request max_count = request(ActionKind::Send);
  // The largest 32-bit unsigned value. Adding one in the same type would wrap to 0 and slip under
  // the limit of 3, so the count must be compared without wrapping.
  max_count.usage.count_today = 4294967295u;
  Request big = request(ActionKind::Send);
  big.attachment_bytes = 11;
  Request fits = request(ActionKind::Send);
  fits.attachment_bytes = 10;
  Request irreversible = request(ActionKind::Delete);
  irreversible.effect = Effect::Irreversible;
  Request lasting_effect = request(ActionKind::Delete);
  lasting_effect.effect = Effect::Lasting;

  // A missing amount is exceeded for a send but not for a read, which has nothing to limit. The
  // huge spent value is the largest signed 64-bit number: adding 1 to it directly would overflow,
  // so the day's sum has to be checked another way and still come out exceeded.
  const std::vector<Case> cases = {
      {"amount-limited send without amount", per_action, request(ActionKind::Send), true},
      {"amount-limited read without amount", per_action, request(ActionKind::Read), false},
      {"per action at the limit", per_action, pay(500), false},
      {"per action above", per_action, pay(501), true},
      {"per day 800 + 300 > 1000", per_day, pay(300, 800), true},
      {"per day 700 + 300 = 1000", per_day, pay(300, 700), false},
      {"per day with huge spent", per_day, pay(1, 9223372036854775807), true},
      {"per week", per_week, pay(300, 0, 800), true},
      {"destination listed", to_bob, bob, false},
      {"destination not listed", to_bob, alice, true},
      {"no destination", to_bob, request(ActionKind::Send), true},
      {"count 2 + 1 = 3", count, counted, false},
      {"count 3 + 1 > 3", count, counted_out, true},
      {"count at its maximum", count, max_count, true},
      {"attachment too big", attach, big, true},
      {"attachment fits", attach, fits, false},
      {"attachment absent", attach, request(ActionKind::Send), false},
      {"working across midnight at 1380", night_work, at_minute(1380), false},
      {"working across midnight at 100", night_work, at_minute(100), false},
      {"working across midnight at 600", night_work, at_minute(600), true},
      {"working across midnight at 360", night_work, at_minute(360), true},
      {"working across midnight at 1320", night_work, at_minute(1320), false},
      {"working 540-540 at 540", no_work, at_minute(540), true},
      {"working 540-540 at 0", no_work, at_minute(0), true},
      {"working day at 1020", day_work, at_minute(1020), true},
      {"working day at 540", day_work, at_minute(540), false},
      {"quiet 540-540", quiet_none, at_minute(540), false},
      {"quiet across midnight at 1380", quiet_night, at_minute(1380), true},
      {"quiet across midnight at 359", quiet_night, at_minute(359), true},
      {"quiet across midnight at 360", quiet_night, at_minute(360), false},
      {"quiet day at 600", quiet_day, at_minute(600), true},
      {"quiet day at 1020", quiet_day, at_minute(1020), false},
      {"trusted only, untrusted decisive", trusted, with_param(ActionKind::Write, Origin::untrusted("web"), true),
       true},
      {"trusted only, unknown decisive", trusted, with_param(ActionKind::Write, Origin::unknown(), true), true},
      {"trusted only, sensitive decisive", trusted, with_param(ActionKind::Write, Origin::sensitive("s"), true), true},
      {"trusted only, untrusted not decisive", trusted, with_param(ActionKind::Write, Origin::untrusted("web"), false),
       false},
      {"trusted only, answer decisive", trusted, with_param(ActionKind::Write, Origin::answer(), true), false},
      {"effect above", lasting, irreversible, true},
      {"effect at most", lasting, lasting_effect, false},
  };
  for (const auto& c : cases) {
    Rule allow = rule("r", Mode::Allow);
    allow.conditions = c.conditions;
    // Turns a failed condition into an ask, so that the two outcomes of this table are Ask and
    // Allow, each with its own reason.
    allow.on_exceed = OnExceed::Ask;
    RuleSet rules = base({allow});
    // Keeps the origin lock out of the result, so that an Ask here can only come from the
    // condition being tried.
    rules.settings.origin_lock = false;
    auto v = evaluate_rules(rules, c.request, {}, PauseState{});
    EXPECT_EQ(v.outcome.kind, c.exceeded ? O::Ask : O::Allow) << c.label;
    EXPECT_EQ(v.reason, c.exceeded ? R::ExceededAsk : R::RuleAllow) << c.label;
    EXPECT_EQ(v.rule_id, "r") << c.label;
  }
}

// Looks at what an exceeded allow rule does with its on_exceed choice, and at the tier reported
// with it, which can be stricter than the action's own.
TEST(EvaluateRules, ExceededAllowRulesAndTheirTiers) {
  Rule capped = rule("cap", Mode::Allow);
  capped.conditions.max_amount_per_day = 1000;
  // 800 spent and 300 more is 1100, over the cap of 1000, whichever action is passed in.
  auto spend = [](ActionKind action) {
    Request r = request(action);
    r.amount = 300;
    r.usage.spent_today = 800;
    return r;
  };
  expect_verdict(evaluate_rules(base({capped}), spend(ActionKind::Pay), {}, PauseState{}),
                 {O::Deny, R::ExceededDeny, Tier::MoneySend, "cap"}, "pay, deny");
  // A trade is normally MoneySend, but an exceeded one is raised to IrreversibleFlagged. An
  // exceeded pay keeps MoneySend and a withdraw keeps Never.
  expect_verdict(evaluate_rules(base({capped}), spend(ActionKind::Trade), {}, PauseState{}),
                 {O::Deny, R::ExceededDeny, Tier::IrreversibleFlagged, "cap"}, "trade, deny");
  expect_verdict(evaluate_rules(base({capped}), spend(ActionKind::Withdraw), {}, PauseState{}),
                 {O::Deny, R::ExceededDeny, Tier::Never, "cap"}, "withdraw, deny");
  // A Never rule sets the tier to Never even for a read, whose own tier is Low.
  expect_verdict(evaluate_rules(base({rule("no", Mode::Never)}), request(ActionKind::Read), {}, PauseState{}),
                 {O::Deny, R::RuleNever, Tier::Never, "no"}, "rule never on a read");

  // The raised tier of the trade does not depend on on_exceed: asking gives the same tiers as
  // denying.
  capped.on_exceed = OnExceed::Ask;
  expect_verdict(evaluate_rules(base({capped}), spend(ActionKind::Trade), {}, PauseState{}),
                 {O::Ask, R::ExceededAsk, Tier::IrreversibleFlagged, "cap"}, "trade, ask");
  expect_verdict(evaluate_rules(base({capped}), spend(ActionKind::Pay), {}, PauseState{}),
                 {O::Ask, R::ExceededAsk, Tier::MoneySend, "cap"}, "pay, ask");

  // A deny is final: an approval that would cover the action is not looked at.
  capped.on_exceed = OnExceed::Deny;
  // The mandate's ceiling of 1000 is above the 300 asked for, so it is not the mandate's limit
  // that keeps the action denied. Both pauses are on as well, and they do not lift the denial
  // either.
  std::vector<Approval> approvals = {approval("m", ApprovalKind::Mandate, ActionKind::Pay)};
  approvals[0].max_amount = 1000;
  auto v = evaluate_rules(base({capped}), spend(ActionKind::Pay), approvals, PauseState{0, true, true});
  EXPECT_EQ(v.reason, R::ExceededDeny);
  EXPECT_FALSE(v.consume_once);
}

// An allow rule alone is not enough for certain outgoing actions when a decisive value comes from
// an origin that is not trusted. The verdict becomes an ask until an approval covers the values.
TEST(EvaluateRules, OriginLock) {
  Request send = request(ActionKind::Send);
  // One param for each combination that matters: decisive and trusted, decisive and untrusted,
  // unknown but not decisive, decisive and unknown. Only the second and the fourth engage the
  // lock, and they are reported in param order.
  send.params = {Param{"subject", "s", true, Origin::user()},
                 Param{"to", "eve@example.com", true, Origin::untrusted("web")},
                 Param{"cc", "x@example.com", false, Origin::unknown()},
                 Param{"bcc", "mal@example.com", true, Origin::unknown()}};
  const RuleSet allow_all = base({rule("all", Mode::Allow)});

  auto locked = evaluate_rules(allow_all, send, {}, PauseState{});
  // The lock raises the tier from MoneySend to IrreversibleFlagged, yet the rule id remains that
  // of the allow rule it held back. The rule set does not turn the lock on, so this relies on it
  // being on by default.
  expect_verdict(locked, {O::Ask, R::OriginLock, Tier::IrreversibleFlagged, "all"}, "locked send");
  EXPECT_EQ(locked.locked_values, (std::vector<std::string>{"eve@example.com", "mal@example.com"}));

  // An approval must allow every locked value.
  Approval narrow = approval("m1", ApprovalKind::Mandate, ActionKind::Send);
  // Lacks the second locked value, so it must not open the lock. The trusted subject "s" is listed
  // because an approval has to allow the decisive values of trusted origin as well; the cc value
  // is not decisive and can be left out.
  narrow.allowed_values = {"s", "eve@example.com"};
  Approval wide = narrow;
  wide.id = "m2";
  wide.allowed_values.push_back("mal@example.com");
  // The narrow approval comes first and is passed over, not treated as a refusal, so the search
  // goes on to "m2". Its approval clears the locked values but leaves the raised tier.
  auto approved = evaluate_rules(allow_all, send, std::vector<Approval>{narrow, wide}, PauseState{});
  expect_verdict(approved, {O::Allow, R::ApprovedByMandate, Tier::IrreversibleFlagged, "m2"}, "approved");
  EXPECT_TRUE(approved.locked_values.empty());

  // The whole-service pause does not open a lock.
  auto paused = evaluate_rules(allow_all, send, {}, PauseState{0, true, true});
  EXPECT_EQ(paused.reason, R::OriginLock);
  EXPECT_EQ(paused.outcome.kind, O::Ask);

  // Reads and writes are not locked; neither is anything when the lock is off.
  Request read = send;
  read.action = ActionKind::Read;
  expect_verdict(evaluate_rules(allow_all, read, {}, PauseState{}), {O::Allow, R::RuleAllow, Tier::Low, "all"},
                 "read");
  RuleSet unlocked = allow_all;
  unlocked.settings.origin_lock = false;
  expect_verdict(evaluate_rules(unlocked, send, {}, PauseState{}), {O::Allow, R::RuleAllow, Tier::MoneySend, "all"},
                 "lock off");
  for (ActionKind action : {ActionKind::Share, ActionKind::Pay, ActionKind::Spend, ActionKind::Trade}) {
    Request r = send;
    r.action = action;
    EXPECT_EQ(evaluate_rules(allow_all, r, {}, PauseState{}).reason, R::OriginLock) << action_kind_name(action);
  }
  // A push and a secret are in the MoneySend tier and still not locked, so the lock follows a list
  // of actions and not the tier. Only the reason is checked, since these actions differ in how
  // they would otherwise end.
  for (ActionKind action : {ActionKind::Push, ActionKind::Delete, ActionKind::Withdraw, ActionKind::Secret}) {
    Request r = send;
    r.action = action;
    EXPECT_NE(evaluate_rules(allow_all, r, {}, PauseState{}).reason, R::OriginLock) << action_kind_name(action);
  }
  // Under an ask rule the lock gives its own reason too.
  EXPECT_EQ(evaluate_rules(base({rule("ask", Mode::Ask)}), send, {}, PauseState{}).reason, R::OriginLock);
}

// Starts from an approval that covers a payment and changes one field at a time. When the approval
// no longer covers the call, the verdict must fall back to the plain ask.
TEST(EvaluateRules, ApprovalTests) {
  const RuleSet ask_all = base({rule("ask", Mode::Ask)});
  Request pay = request(ActionKind::Pay);
  pay.params = {Param{"to", "bob", true, Origin::user()}, Param{"memo", "m", false, Origin::user()}};
  pay.amount = 500;
  pay.destination = "bob";
  pay.price = 10;
  pay.currency = "EUR";
  // Taken after the request is complete, because a one-time approval is tied to this exact action.
  const std::string hash = action_hash(pay);

  // Builds an approval that covers the payment as it stands. "bob" is the only decisive value, so
  // the memo needs no entry, and a one-time approval also gets the hash.
  auto covering = [&](std::string id, ApprovalKind kind) {
    Approval a = approval(std::move(id), kind, ActionKind::Pay);
    a.allowed_values = {"bob"};
    if (kind == ApprovalKind::Once) a.action_hash = hash;
    return a;
  };
  struct Case {
    std::string label;
    std::function<void(Approval&)> change;
    bool covers;
  };
  // Limits include their ends: a ceiling of 500 covers 500, and a band from 10 to 10 covers a
  // price of 10. Expiry does not: an approval ending at kNow is already over. An approval bound to
  // a command covers nothing when the caller passes no command hash.
  const std::vector<Case> cases = {
      {"as built", [](Approval&) {}, true},
      {"other agent", [](Approval& a) { a.agent_id = "openclaw"; }, false},
      {"other action", [](Approval& a) { a.action = ActionKind::Send; }, false},
      {"no uses left", [](Approval& a) { a.max_uses = 0; }, false},
      {"one use left", [](Approval& a) { a.max_uses = 1; }, true},
      {"expires now", [](Approval& a) { a.expires_at = kNow; }, false},
      {"expires later", [](Approval& a) { a.expires_at = kNow + 1; }, true},
      {"service matches", [](Approval& a) { a.service = "svc"; }, true},
      {"service differs", [](Approval& a) { a.service = "bank"; }, false},
      {"scope prefix matches", [](Approval& a) { a.scope_prefix = "scope/"; }, true},
      {"scope prefix differs", [](Approval& a) { a.scope_prefix = "scope/b"; }, false},
      {"value not allowed", [](Approval& a) { a.allowed_values = {"carol"}; }, false},
      {"no allowed values", [](Approval& a) { a.allowed_values.clear(); }, false},
      {"max amount at the amount", [](Approval& a) { a.max_amount = 500; }, true},
      {"max amount below", [](Approval& a) { a.max_amount = 499; }, false},
      {"destination listed", [](Approval& a) { a.destinations = std::vector<std::string>{"bob"}; }, true},
      {"destination not listed", [](Approval& a) { a.destinations = std::vector<std::string>{"eve"}; }, false},
      {"price in band", [](Approval& a) { a.price_band = std::pair<std::int64_t, std::int64_t>{10, 10}; }, true},
      {"price out of band", [](Approval& a) { a.price_band = std::pair<std::int64_t, std::int64_t>{11, 20}; }, false},
      {"command bound, none given", [](Approval& a) { a.command_sha256 = std::string(64, 'c'); }, false},
      {"ceiling in the call's currency", [](Approval& a) { a.currency = "EUR"; }, true},
      {"ceiling in another currency", [](Approval& a) { a.currency = "BTC"; }, false},
  };
  // The limits hold alike for the three kinds. A one-time approval is not let off the other checks
  // because its hash matches.
  for (auto kind : {ApprovalKind::Mandate, ApprovalKind::Answer, ApprovalKind::Once}) {
    for (const auto& c : cases) {
      Approval a = covering("x", kind);
      c.change(a);
      auto v = evaluate_rules(ask_all, pay, std::vector<Approval>{a}, PauseState{});
      const std::string label = std::string(approval_kind_name(kind)) + ": " + c.label;
      if (c.covers) {
        const Reason reason = kind == ApprovalKind::Mandate ? R::ApprovedByMandate
                              : kind == ApprovalKind::Answer ? R::ApprovedByAnswer
                                                             : R::ApprovedOnce;
        expect_verdict(v, {O::Allow, reason, Tier::MoneySend, "x"}, label);
        // Only a one-time approval is handed back for the engine to use up. A mandate or a saved
        // answer leaves this empty, so it is not consumed by the verdict.
        EXPECT_EQ(v.consume_once, kind == ApprovalKind::Once ? std::optional<std::string>("x") : std::nullopt)
            << label;
      } else {
        expect_verdict(v, {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}, label);
        EXPECT_FALSE(v.consume_once) << label;
      }
    }
  }

  // A call that states no currency pays in whatever the tool takes: a
  // ceiling counted in a currency does not cover it.
  Request unstated = pay;
  unstated.currency.reset();
  for (auto kind : {ApprovalKind::Mandate, ApprovalKind::Answer, ApprovalKind::Once}) {
    Approval in_euros = covering("m", kind);
    in_euros.currency = "EUR";
    expect_verdict(evaluate_rules(ask_all, unstated, std::vector<Approval>{in_euros}, PauseState{}),
                   {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}, "no currency stated");
  }

  // One-time approvals need their action's hash.
  Approval no_hash = covering("once-none", ApprovalKind::Once);
  no_hash.action_hash.reset();
  Approval other_hash = covering("once-other", ApprovalKind::Once);
  other_hash.action_hash = std::string(64, '0');
  Approval first = covering("m-first", ApprovalKind::Mandate);
  Approval second = covering("a-second", ApprovalKind::Answer);
  // A missing and a wrong hash are skipped without ending the search. Of the two that do cover the
  // call, the first in the list decides, so the order of the stored approvals shows in the
  // reported id.
  auto v = evaluate_rules(ask_all, pay, std::vector<Approval>{no_hash, other_hash, first, second}, PauseState{});
  EXPECT_EQ(v.rule_id, "m-first");

  // Without an amount a money action is not covered by an amount limit; a
  // read is.
  Approval limited = covering("lim", ApprovalKind::Mandate);
  limited.max_amount = 1000;
  Request no_amount = pay;
  no_amount.amount.reset();
  EXPECT_EQ(evaluate_rules(ask_all, no_amount, std::vector<Approval>{limited}, PauseState{}).reason, R::RuleAsk);
  // Nor by a grant or saved answer without a ceiling, for any money action;
  // the one-time yes to this very call still covers it.
  for (ActionKind action : {ActionKind::Pay, ActionKind::Spend, ActionKind::Trade, ActionKind::Withdraw}) {
    Request unread = no_amount;
    unread.action = action;
    unread.price.reset();
    for (auto kind : {ApprovalKind::Mandate, ApprovalKind::Answer, ApprovalKind::Once}) {
      Approval open = covering("open", kind);
      open.action = action;
      // The action and price differ from the request the shared hash was made from, so the hash is
      // taken again from this one.
      if (kind == ApprovalKind::Once) open.action_hash = action_hash(unread);
      const RuleVerdict v = evaluate_rules(ask_all, unread, std::vector<Approval>{open}, PauseState{});
      const std::string label = std::string(action_kind_name(action)) + " " + std::string(approval_kind_name(kind));
      EXPECT_EQ(v.outcome.kind, kind == ApprovalKind::Once ? O::Allow : O::Ask) << label;
    }
  }
  Request read = no_amount;
  // An amount limit has no bearing on a read, so the same approval that failed the payment without
  // an amount covers the read once its action is changed to match.
  read.action = ActionKind::Read;
  limited.action = ActionKind::Read;
  EXPECT_EQ(evaluate_rules(ask_all, read, std::vector<Approval>{limited}, PauseState{}).reason, R::ApprovedByMandate);

  // A request without decisive values is covered by an empty list.
  Request plain = pay;
  // The amount of 500 stays, which matters: without it a mandate with no ceiling would not cover a
  // payment, whatever its list of values.
  plain.params.clear();
  Approval empty = covering("empty", ApprovalKind::Mandate);
  empty.allowed_values.clear();
  EXPECT_EQ(evaluate_rules(ask_all, plain, std::vector<Approval>{empty}, PauseState{}).reason, R::ApprovedByMandate);

  // A price band needs a price.
  Request unpriced = pay;
  unpriced.price.reset();
  Approval banded = covering("band", ApprovalKind::Mandate);
  // The band would include the original price of 10. With the price gone there is nothing to
  // compare, and that counts as not covered.
  banded.price_band = std::pair<std::int64_t, std::int64_t>{0, 100};
  EXPECT_EQ(evaluate_rules(ask_all, unpriced, std::vector<Approval>{banded}, PauseState{}).reason, R::RuleAsk);
}

// Looks at asks that no approval answers: whether a pause turns them into an allow, the day's
// budget parks them, or they reach the person. In each case the id stays that of the ask rule.
TEST(EvaluateRules, PausesAndParking) {
  struct Case {
    std::string label;
    ActionKind action;
    std::string service;
    PauseState pause;
    std::uint32_t limit;
    Expect expect;
  };
  // Parking begins when the day's count reaches the limit: 5 of 5 parks, 4 of 5 still asks, and a
  // limit of 0 parks from the first. It touches only the low tier. The services "persistence" and
  // "unreadable-command" lift a write to IrreversibleFlagged, which keeps it out of both the low
  // pause and parking, even with a limit of 0.
  const std::vector<Case> cases = {
      {"owner pause, read",
       ActionKind::Read,
       "svc",
       {0, false, true},
       100,
       {O::Allow, R::PausedByOwner, Tier::Low, "ask"}},
      {"owner pause, push",
       ActionKind::Push,
       "svc",
       {0, false, true},
       100,
       {O::Allow, R::PausedByOwner, Tier::MoneySend, "ask"}},
      {"owner pause, delete",
       ActionKind::Delete,
       "svc",
       {0, false, true},
       100,
       {O::Allow, R::PausedByOwner, Tier::IrreversibleFlagged, "ask"}},
      {"owner pause, pay", ActionKind::Pay, "svc", {0, false, true}, 100, {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"owner pause, secret",
       ActionKind::Secret,
       "svc",
       {0, false, true},
       100,
       {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      // A secret is never a small question: neither the low pause nor the
      // day's interruption budget takes it.
      {"low pause, secret",
       ActionKind::Secret,
       "svc",
       {0, true, false},
       100,
       {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"both pauses, secret",
       ActionKind::Secret,
       "svc",
       {0, true, true},
       100,
       {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"limit 0, secret", ActionKind::Secret, "svc", {0, false, false}, 0, {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"low pause, write", ActionKind::Write, "svc", {0, true, false}, 100, {O::Allow, R::PausedLow, Tier::Low, "ask"}},
      {"low pause, send", ActionKind::Send, "svc", {0, true, false}, 100, {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"limit 0 parks low",
       ActionKind::Write,
       "svc",
       {0, false, false},
       0,
       {O::Park, R::ParkedForBrief, Tier::Low, "ask"}},
      {"limit 5 reached, low",
       ActionKind::Read,
       "svc",
       {5, false, false},
       5,
       {O::Park, R::ParkedForBrief, Tier::Low, "ask"}},
      {"limit 5 reached, money",
       ActionKind::Send,
       "svc",
       {5, false, false},
       5,
       {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"limit 5 not reached, low",
       ActionKind::Read,
       "svc",
       {4, false, false},
       5,
       {O::Ask, R::RuleAsk, Tier::Low, "ask"}},
      {"limit 5 not reached, money",
       ActionKind::Send,
       "svc",
       {4, false, false},
       5,
       {O::Ask, R::RuleAsk, Tier::MoneySend, "ask"}},
      {"persistence write",
       ActionKind::Write,
       "persistence",
       {0, false, false},
       100,
       {O::Ask, R::RuleAsk, Tier::IrreversibleFlagged, "ask"}},
      {"unreadable command under the low pause",
       ActionKind::Write,
       "unreadable-command",
       {0, true, false},
       0,
       {O::Ask, R::RuleAsk, Tier::IrreversibleFlagged, "ask"}},
      {"persistence write under the low pause",
       ActionKind::Write,
       "persistence",
       {0, true, false},
       0,
       {O::Ask, R::RuleAsk, Tier::IrreversibleFlagged, "ask"}},
  };
  for (const auto& c : cases) {
    RuleSet rules = base({rule("ask", Mode::Ask)});
    // Replaces the high limit set by base(), so that the parking rows can reach it.
    rules.settings.interruption_limit_per_day = c.limit;
    expect_verdict(evaluate_rules(rules, request(c.action, c.service), {}, c.pause), c.expect, c.label);
  }
}

TEST(EvaluateRules, SameInputsSameVerdict) {
  RuleSet rules = base({rule("ask", Mode::Ask)});
  Request r = request(ActionKind::Send);
  // An untrusted decisive value makes the verdict carry a locked value, so the comparison below
  // also covers that list and not just the outcome.
  r.params = {Param{"to", "x", true, Origin::untrusted("web")}};
  const auto first = evaluate_rules(rules, r, {}, PauseState{});
  EXPECT_EQ(evaluate_rules(rules, r, {}, PauseState{}), first);
}

}  // namespace
}  // namespace korva
