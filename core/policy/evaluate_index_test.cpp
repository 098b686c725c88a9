// Large rule sets are judged through an index of the rules by service and
// action. The verdict must be the one the plain walk over every rule gives:
// these tests hold a large set against the same rules without the filler
// (small enough to be walked rule by rule), and check that a rule set
// replaced after it was judged is judged by its new rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/policy/evaluate.hpp"

namespace korva {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

Rule make_rule(std::string id, Mode mode, std::optional<ActionKind> action, std::optional<std::string> service) {
  Rule r;
  r.id = std::move(id);
  r.mode = mode;
  r.action = action;
  r.service = std::move(service);
  return r;
}

// The rules that decide the requests below, over three layers: rules with
// and without a service and an action, an agent's own rules, a scope, an
// expired rule, an allow with a limit, and two rules of one level where
// the first must be the one kept.
std::vector<Layer> deciding_layers() {
  std::vector<Layer> layers(3);
  layers[0].kind = LayerKind::Base;
  layers[0].name = "base";
  layers[0].rules = {
      make_rule("base.read", Mode::Allow, ActionKind::Read, std::nullopt),
      make_rule("base.write", Mode::Ask, ActionKind::Write, std::nullopt),
      make_rule("base.shell-any", Mode::Allow, std::nullopt, "shell"),
      make_rule("base.mail-send", Mode::Ask, ActionKind::Send, "mail"),
      make_rule("base.mail-send-again", Mode::Ask, ActionKind::Send, "mail"),
      make_rule("base.pay", Mode::Allow, ActionKind::Pay, "shop"),
      make_rule("base.withdraw", Mode::Never, ActionKind::Withdraw, std::nullopt),
      make_rule("base.delete", Mode::Allow, ActionKind::Delete, "files"),
  };
  layers[0].rules[5].conditions.max_amount_per_action = 500;
  layers[1].kind = LayerKind::Space;
  layers[1].name = "space";
  layers[1].rules = {
      make_rule("space.files-delete", Mode::Never, ActionKind::Delete, "files"),
      make_rule("space.any", Mode::Ask, std::nullopt, std::nullopt),
  };
  layers[1].rules[1].agent = "codex";
  layers[2].kind = LayerKind::Agent;
  layers[2].name = "agent";
  layers[2].rules = {
      make_rule("agent.scoped-write", Mode::Never, ActionKind::Write, "shell"),
      make_rule("agent.expired", Mode::Never, ActionKind::Read, "shell"),
  };
  layers[2].rules[0].scope = "Bash:rm";
  layers[2].rules[1].conditions.expires_at = kNow - 1;
  return layers;
}

RuleSet small_set() {
  RuleSet set;
  set.settings.interruption_limit_per_day = 100;
  set.layers = deciding_layers();
  return set;
}

// The same rules with many that never apply to the requests woven in
// before, between and after them: other services, and an agent that never
// calls.
RuleSet large_set() {
  RuleSet set = small_set();
  for (std::size_t l = 0; l < set.layers.size(); ++l) {
    std::vector<Rule> woven;
    int n = 0;
    const auto filler = [&] {
      for (int k = 0; k < 40; ++k, ++n) {
        const std::string id = "filler." + std::to_string(l) + "." + std::to_string(n);
        Rule r = make_rule(id, n % 3 == 0 ? Mode::Never : Mode::Allow,
                           n % 2 ? std::optional<ActionKind>(ActionKind::Send) : std::nullopt,
                           n % 5 ? std::optional<std::string>("service-" + std::to_string(n)) : std::nullopt);
        if (!r.service) r.agent = "nobody";
        woven.push_back(std::move(r));
      }
    };
    filler();
    for (Rule& rule : set.layers[l].rules) {
      woven.push_back(std::move(rule));
      filler();
    }
    set.layers[l].rules = std::move(woven);
  }
  return set;
}

Request make_request(std::string agent, ActionKind action, std::string service, std::string scope = "scope") {
  Request r;
  r.agent_id = std::move(agent);
  r.action = action;
  r.service = std::move(service);
  r.scope = std::move(scope);
  r.now_unix = kNow;
  r.minute_of_day = 600;
  return r;
}

TEST(EvaluateIndex, LargeSetGivesTheVerdictOfItsDecidingRules) {
  const RuleSet small = small_set();
  const RuleSet large = large_set();
  Request pay = make_request("claude-code", ActionKind::Pay, "shop");
  pay.amount = 200;
  Request big_pay = pay;
  big_pay.amount = 900;
  struct Case {
    Request request;
    std::optional<std::string> rule;  // the deciding rule
  };
  const Case cases[] = {
      {make_request("claude-code", ActionKind::Read, "shell"), "base.read"},
      {make_request("claude-code", ActionKind::Write, "shell"), "base.write"},
      {make_request("claude-code", ActionKind::Write, "shell", "Bash:rm -rf x"), "agent.scoped-write"},
      {make_request("claude-code", ActionKind::Send, "mail"), "base.mail-send"},
      {make_request("claude-code", ActionKind::Send, "shell"), "base.shell-any"},
      {make_request("claude-code", ActionKind::Delete, "files"), "space.files-delete"},
      {make_request("codex", ActionKind::Read, "web"), "space.any"},
      {make_request("claude-code", ActionKind::Withdraw, "bank"), "base.withdraw"},
      {pay, "base.pay"},
      {big_pay, "base.pay"},
      // Nothing in the base layer: no rule makes it possible.
      {make_request("claude-code", ActionKind::Share, "drive"), std::nullopt},
      // A service no rule names.
      {make_request("claude-code", ActionKind::Send, "service-none"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = c.request.agent_id + " " + std::string(action_kind_name(c.request.action)) + " " +
                              c.request.service + " " + c.request.scope;
    const RuleVerdict walked = evaluate_rules(small, c.request, {}, PauseState{});
    const RuleVerdict indexed = evaluate_rules(large, c.request, {}, PauseState{});
    EXPECT_EQ(indexed, walked) << label;
    EXPECT_EQ(indexed.rule_id, c.rule) << label;
    // A second look gives the same answer as the first.
    EXPECT_EQ(evaluate_rules(large, c.request, {}, PauseState{}), indexed) << label;
  }
  // A service only the filler names: its first rule of the strictest level
  // decides, the base layer's before the others'.
  const RuleVerdict filler = evaluate_rules(large, make_request("claude-code", ActionKind::Send, "service-7"), {},
                                            PauseState{});
  EXPECT_EQ(filler.outcome.kind, RuleOutcomeKind::Allow);
  EXPECT_EQ(filler.rule_id, "filler.0.7");
  const RuleVerdict never = evaluate_rules(large, make_request("claude-code", ActionKind::Send, "service-9"), {},
                                           PauseState{});
  EXPECT_EQ(never.outcome.kind, RuleOutcomeKind::Deny);
  EXPECT_EQ(never.rule_id, "filler.0.9");
}

TEST(EvaluateIndex, RulesReplacedAfterJudgingAreJudgedAnew) {
  const Request mail = make_request("claude-code", ActionKind::Send, "mail");
  RuleSet live = large_set();
  ASSERT_EQ(evaluate_rules(live, mail, {}, PauseState{}).rule_id, "base.mail-send");

  // Replaced whole by a set of the same shape, as a save does: the same
  // number of layers and rules, one rule now about another service.
  RuleSet edited = large_set();
  for (Rule& rule : edited.layers[0].rules) {
    if (rule.id == "base.mail-send" || rule.id == "base.mail-send-again") rule.service = "chat";
  }
  live = edited;
  const RuleVerdict after = evaluate_rules(live, mail, {}, PauseState{});
  EXPECT_EQ(after.outcome.kind, RuleOutcomeKind::Deny);
  EXPECT_EQ(reason_name(after.reason), reason_name(Reason::NoRule));
  EXPECT_FALSE(after.rule_id.has_value());
  EXPECT_EQ(evaluate_rules(live, make_request("claude-code", ActionKind::Send, "chat"), {}, PauseState{}).rule_id,
            "base.mail-send");

  // A copy of a judged set, grown by one rule, is judged with that rule.
  RuleSet grown = live;
  grown.layers[0].rules.push_back(make_rule("base.mail-late", Mode::Never, ActionKind::Send, "mail"));
  EXPECT_EQ(evaluate_rules(grown, mail, {}, PauseState{}).rule_id, "base.mail-late");
  // The set it was copied from keeps its own answer.
  EXPECT_FALSE(evaluate_rules(live, mail, {}, PauseState{}).rule_id.has_value());
  // Copies compare by their rules alone.
  EXPECT_EQ(RuleSet(live), live);
}

}  // namespace
}  // namespace korva
