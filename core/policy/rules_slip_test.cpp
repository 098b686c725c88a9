/*
 * Pins the text of rules_slip_text to the byte, mostly by comparing it with literal strings. Small
 * builders make rules and layers, and slip_of_rule wraps a single rule in a base layer so that a
 * case only has to spell out its own line. Two tests compare slips with each other instead: one
 * for the kill switch line, one to show that members outside the slip leave it unchanged.
 */
#include "core/policy/rules_slip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korva {
namespace {

// Leaves agent, action, service and scope unset, so the line says "any agent", "any action" and
// "any service" and has no scope part until a test fills them in.
Rule make_rule(std::string id, Mode mode) {
  Rule r;
  r.id = std::move(id);
  r.mode = mode;
  return r;
}

Layer make_layer(LayerKind kind, std::string name, std::vector<Rule> rules = {}) {
  Layer l;
  l.kind = kind;
  l.name = std::move(name);
  l.rules = std::move(rules);
  return l;
}

// The rule set of the worked example: a base layer with a plain read rule
// and a limited payment rule, then a space layer with a blanket never rule.
RuleSet example_rules() {
  Rule r1 = make_rule("r1", Mode::Allow);
  r1.action = ActionKind::Read;
  r1.on_exceed = OnExceed::Deny;

  Rule r2 = make_rule("r2", Mode::Allow);
  r2.agent = "openclaw";
  r2.action = ActionKind::Pay;
  r2.service = "stripe";
  r2.scope = "acct_";
  // Amounts are told as the bare stored integer: 5000 appears as "5000", not as 50.00.
  r2.conditions.max_amount_per_action = 5000;
  r2.conditions.max_amount_per_day = 20000;
  r2.on_exceed = OnExceed::Ask;

  // Names nothing, so its line shows all three "any" words; being a never rule, it has no ending
  // about limits.
  Rule r3 = make_rule("r3", Mode::Never);

  RuleSet rules;
  rules.layers.push_back(make_layer(LayerKind::Base, "Home", {r1, r2}));
  rules.layers.push_back(make_layer(LayerKind::Space, "Family", {r3}));
  return rules;
}

// The slip of a rule set holding one base layer "L" with this one rule.
std::string slip_of_rule(const Rule& rule) {
  // The header of this layer is "[Base] L" and a line break, which callers have to put in front of
  // the rule line they expect.
  RuleSet rules;
  rules.layers.push_back(make_layer(LayerKind::Base, "L", {rule}));
  return rules_slip_text(rules);
}

TEST(RulesSlip, WorkedExampleIsByteExact) {
  const std::string expected =
      "[Base] Home\n"
      "- any agent may read on any service; above the limits it is refused [r1]\n"
      "- openclaw may pay on stripe (scope acct_*), at most 5000 per action, at most 20000 per day; above the "
      "limits it asks [r2]\n"
      "[Space] Family\n"
      "- any agent may never any action on any service [r3]\n";
  const std::string slip = rules_slip_text(example_rules());
  EXPECT_EQ(slip, expected);
  // The five lines take 12, 73, 123, 15 and 53 bytes with their line breaks, 276 together.
  // Changing the wording and the literal above in step still trips over this number if the length
  // changes.
  EXPECT_EQ(slip.size(), 276u);
}

TEST(RulesSlip, EmptyRuleSetGivesEmptyText) { EXPECT_EQ(rules_slip_text(RuleSet{}), ""); }

// The switch adds one line in front and must not alter the rest: the layers are still told in full
// below it.
TEST(RulesSlip, KillSwitchLineComesBeforeEveryLayer) {
  RuleSet rules = example_rules();
  rules.settings.kill_switch = true;
  const std::string slip = rules_slip_text(rules);
  const std::string kill = "Kill switch is ON: nothing is allowed.\n";
  EXPECT_EQ(slip, kill + rules_slip_text(example_rules()));

  // Without layers the switch line stands alone, so it does not depend on there being any rules.
  RuleSet only_switch;
  only_switch.settings.kill_switch = true;
  EXPECT_EQ(rules_slip_text(only_switch), kill);
}

// The sixth layer repeats the Base kind with an empty name: it gets its own header, and the blank
// after the bracket stays.
TEST(RulesSlip, LayerHeadersForEveryKindEvenWhenEmpty) {
  RuleSet rules;
  rules.layers = {make_layer(LayerKind::Base, "b"), make_layer(LayerKind::Space, "s"),
                  make_layer(LayerKind::Environment, "e"), make_layer(LayerKind::Agent, "a"),
                  make_layer(LayerKind::Pack, "p"), make_layer(LayerKind::Base, "")};
  EXPECT_EQ(rules_slip_text(rules), "[Base] b\n[Space] s\n[Environment] e\n[Agent] a\n[Pack] p\n[Base] \n");
}

TEST(RulesSlip, RuleLines) {
  struct Case {
    const char* name;
    Rule rule;
    std::string line;
  };
  // Takes the rule by value and returns the edited copy, so the three shared rules below stay as
  // they are from case to case.
  auto with = [](Rule r, auto edit) {
    edit(r);
    return r;
  };
  const Rule allow = make_rule("x", Mode::Allow);
  const Rule ask = make_rule("x", Mode::Ask);
  const Rule never = make_rule("x", Mode::Never);

  // The parts of a line come in a fixed order: agent, mode, action, service, scope, amount per
  // action, amount per day, destinations, the ending about limits, id. Each case sets only the
  // parts it is about, so a failure points at one of them.
  const std::vector<Case> cases = {
      {"allow asks above its limits even without conditions", with(allow, [](Rule& r) { r.on_exceed = OnExceed::Ask; }),
       "- any agent may any action on any service; above the limits it asks [x]\n"},
      {"allow refuses above its limits by default", allow,
       "- any agent may any action on any service; above the limits it is refused [x]\n"},
      {"ask without action goes straight to any action", ask,
       "- any agent must ask before it can any action on any service [x]\n"},
      {"ask ignores on_exceed", with(ask, [](Rule& r) { r.on_exceed = OnExceed::Ask; }),
       "- any agent must ask before it can any action on any service [x]\n"},
      {"two destinations joined by a slash",
       with(allow, [](Rule& r) { r.conditions.destinations = std::vector<std::string>{"iban-1", "iban-2"}; }),
       "- any agent may any action on any service, only to iban-1/iban-2; above the limits it is refused [x]\n"},
      {"empty destinations leave nothing after only to",
       with(allow, [](Rule& r) { r.conditions.destinations = std::vector<std::string>{}; }),
       "- any agent may any action on any service, only to ; above the limits it is refused [x]\n"},
      {"empty destination texts keep their slashes",
       with(allow, [](Rule& r) { r.conditions.destinations = std::vector<std::string>{"", ""}; }),
       "- any agent may any action on any service, only to /; above the limits it is refused [x]\n"},
      {"never with conditions tells them but nothing above the limits",
       with(never,
            [](Rule& r) {
              r.action = ActionKind::Send;
              r.conditions.max_amount_per_action = 10;
              r.conditions.max_amount_per_day = 20;
              r.conditions.destinations = std::vector<std::string>{"a@b.c"};
              // Set on purpose although the rule is a never rule: the expected line has no ending,
              // which shows that the mode alone decides whether on_exceed is told.
              r.on_exceed = OnExceed::Ask;
            }),
       "- any agent may never send on any service, at most 10 per action, at most 20 per day, only to a@b.c [x]\n"},
      {"negative amount", with(never, [](Rule& r) { r.conditions.max_amount_per_action = -5; }),
       "- any agent may never any action on any service, at most -5 per action [x]\n"},
      {"extreme amounts",
       with(never,
            [](Rule& r) {
              // The minimum has no positive counterpart in 64 bits, so code that negated an amount
              // before printing it would overflow here.
              r.conditions.max_amount_per_action = std::numeric_limits<std::int64_t>::min();
              r.conditions.max_amount_per_day = std::numeric_limits<std::int64_t>::max();
            }),
       "- any agent may never any action on any service, at most -9223372036854775808 per action, at most "
       "9223372036854775807 per day [x]\n"},
      {"per-day amount alone", with(allow, [](Rule& r) { r.conditions.max_amount_per_day = 0; }),
       "- any agent may any action on any service, at most 0 per day; above the limits it is refused [x]\n"},
      {"empty scope still gets its star", with(ask, [](Rule& r) { r.scope = ""; }),
       "- any agent must ask before it can any action on any service (scope *) [x]\n"},
      {"texts copied byte for byte",
       with(ask,
            [](Rule& r) {
              // Nothing is escaped, so the quotes, the bracket and the line break of the id land
              // in the slip as they are. The expected text therefore ends in two brackets, the
              // first from the id and the second closing the line.
              r.id = "id \"q\" ]\n";
              r.agent = "ag\xc3\xa9nt";
              r.service = "svc\\x";
              r.scope = "s\tc/";
            }),
       "- ag\xc3\xa9nt must ask before it can any action on svc\\x (scope s\tc/*) [id \"q\" ]\n]\n"},
  };
  // Failures do not stop the loop, and the case name tells which line differed.
  for (const Case& c : cases) EXPECT_EQ(slip_of_rule(c.rule), "[Base] L\n" + c.line) << c.name;
}

// The words are spelled out here rather than taken from action_kind_name, so that renaming an
// action shows up as a changed slip.
TEST(RulesSlip, EveryActionWord) {
  const std::vector<std::pair<ActionKind, std::string>> words = {
      {ActionKind::Read, "read"},     {ActionKind::Write, "write"},   {ActionKind::Send, "send"},
      {ActionKind::Share, "share"},   {ActionKind::Delete, "delete"}, {ActionKind::Pay, "pay"},
      {ActionKind::Spend, "spend"},   {ActionKind::Push, "push"},     {ActionKind::Secret, "secret"},
      {ActionKind::Trade, "trade"},   {ActionKind::Withdraw, "withdraw"}};
  for (const auto& [kind, word] : words) {
    // An ask rule has no ending about limits, which leaves the action word as the only varying
    // part of the line.
    Rule r = make_rule("x", Mode::Ask);
    r.action = kind;
    EXPECT_EQ(slip_of_rule(r), "[Base] L\n- any agent must ask before it can " + word + " on any service [x]\n");
  }
}

TEST(RulesSlip, MembersLeftOutOfTheSlipDoNotChangeIt) {
  const RuleSet plain = example_rules();
  RuleSet busy = plain;

  // One rule names openclaw, and its line must keep printing the rule's own text whatever the
  // agent list holds.
  busy.agents.push_back(Agent{"openclaw", "Claw", "linux", "box", "default"});
  busy.settings.stop_after_consecutive_blocks = 3;
  busy.settings.daily_budget_cents = 100;
  busy.settings.weekly_budget_cents = 500;
  busy.settings.interruption_limit_per_day = 9;
  busy.settings.rhythm = Rhythm{DaySchedule{1320, 420}, {Tier::Low}, {Tier::Never}};
  busy.settings.origin_lock = false;

  // Runs over all three rules, so the extra conditions are tried on allow rules as well as on a
  // never rule.
  for (Layer& layer : busy.layers) {
    for (Rule& r : layer.rules) {
      Conditions& c = r.conditions;
      c.max_amount_per_week = 7;
      c.max_count_per_day = 2;
      c.max_attachment_bytes = 1024;
      c.working_hours = MinuteWindow{540, 1020};
      c.quiet_hours = MinuteWindow{1380, 420};
      c.expires_at = 1700000000;
      c.origin_trusted_only = true;
      c.effect_at_most = Effect::Lasting;
      r.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::deny()};
      r.origin = Origin::untrusted("web");
    }
  }
  // Guards the comparison below: if the edits had left the two rule sets equal, equal slips would
  // prove nothing.
  ASSERT_NE(busy, plain);
  EXPECT_EQ(rules_slip_text(busy), rules_slip_text(plain));
}

TEST(RulesSlip, OrderOfLayersAndRulesIsKept) {
  RuleSet rules;
  // The input is in neither kind, name nor id order, so sorting by any of them would change the
  // text.
  rules.layers = {make_layer(LayerKind::Pack, "second", {make_rule("b", Mode::Never), make_rule("a", Mode::Never)}),
                  make_layer(LayerKind::Base, "first")};
  EXPECT_EQ(rules_slip_text(rules),
            "[Pack] second\n"
            "- any agent may never any action on any service [b]\n"
            "- any agent may never any action on any service [a]\n"
            "[Base] first\n");
}

}  // namespace
}  // namespace korva
