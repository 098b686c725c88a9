/*
 * Sends rule sets through rule_set_serialize_yaml and back through rule_set_deserialize_yaml and
 * expects an equal rule set. One builder fills the members with awkward texts and extreme numbers,
 * the other leaves nearly everything at its default. The round-trip tests compare with == and so
 * do not depend on the layout; the last test searches the text itself for the order of members and
 * for how absent ones show.
 */
#include "core/policy/rule_set_yaml_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/policy/rule_set_yaml.hpp"

namespace korva {
namespace {

// A rule set that sets every member somewhere, with texts that YAML would
// take for something else if they were written bare.
RuleSet every_member() {
  RuleSet rs;
  // Written bare, "null" and the empty text would read back as null, "42" as a number and "true"
  // as a boolean.
  rs.agents.push_back(Agent{"claude-code", "null", "42", "", "true"});
  rs.agents.push_back(Agent{"mcp:x", "Ünïcode ✓ \"quoted\" \\ back", "line\nbreak", "tab\there", "# not a comment"});

  Rule full;
  full.id = "r-full";
  // A bare ~ is another spelling of null, "- dash" would open a list item, and the outer blanks of
  // the scope would be trimmed.
  full.agent = "~";
  full.service = "- dash";
  full.scope = " leading and trailing ";
  full.action = ActionKind::Withdraw;
  full.mode = Mode::Ask;
  full.conditions.max_amount_per_action = -5;
  full.conditions.max_amount_per_day = 9223372036854775807LL;
  full.conditions.max_amount_per_week = 0;
  // The blank after \x01 also ends the C++ escape: without it the c of "control" would be taken as
  // one more hex digit.
  full.conditions.destinations = std::vector<std::string>{"a@b.c", "yes", "0x1F", "\x01 control"};
  full.conditions.max_count_per_day = 4294967295u;
  // The largest 64-bit unsigned value; a reader that went through a signed integer or a double
  // could not return it exactly.
  full.conditions.max_attachment_bytes = 18446744073709551615ull;
  full.conditions.working_hours = MinuteWindow{540, 1020};
  full.conditions.quiet_hours = MinuteWindow{1380, 420};
  // The smallest 64-bit value needs the subtraction, because 9223372036854775808 does not fit a
  // long long literal.
  full.conditions.expires_at = -9223372036854775807LL - 1;
  full.conditions.origin_trusted_only = false;
  full.conditions.effect_at_most = Effect::Lasting;
  full.on_exceed = OnExceed::Ask;
  full.wait = WaitSettings{WaitChoice::until_minute_of_day(450), OnTimeout::hold_until_minute_of_day(480)};
  full.origin = Origin::untrusted("web page: a: b");

  Rule empty_destinations;
  empty_destinations.id = "123";
  empty_destinations.mode = Mode::Allow;
  // Present but empty, which must not read back as absent: the optional holds a list with no
  // entries.
  empty_destinations.conditions.destinations = std::vector<std::string>{};
  empty_destinations.wait = WaitSettings{WaitChoice::custom_secs(0), OnTimeout::deny()};
  empty_destinations.origin = Origin::sensitive("");

  Rule bare;
  bare.id = "";
  bare.mode = Mode::Never;
  bare.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  bare.origin = Origin::answer();

  rs.layers.push_back(Layer{LayerKind::Base, "Home", {full, empty_destinations}});
  rs.layers.push_back(Layer{LayerKind::Space, "Family: shared", {bare}});
  rs.layers.push_back(Layer{LayerKind::Environment, "prod", {}});
  rs.layers.push_back(Layer{LayerKind::Agent, "Learned: claude-code", {}});
  rs.layers.push_back(Layer{LayerKind::Pack, "", {}});

  rs.settings.stop_after_consecutive_blocks = 3;
  rs.settings.daily_budget_cents = -1;
  rs.settings.weekly_budget_cents = 700000;
  rs.settings.kill_switch = true;
  rs.settings.interruption_limit_per_day = 12;
  rs.settings.rhythm = Rhythm{DaySchedule{1320, 420},
                              {Tier::Low, Tier::MoneySend, Tier::IrreversibleFlagged, Tier::Never},
                              {}};
  rs.settings.origin_lock = false;
  return rs;
}

// The last test needs this rule to have no agent and no wait, because it asserts that those
// members are missing from the text.
RuleSet plain_defaults() {
  RuleSet rs;
  Rule r;
  r.id = "r1";
  r.action = ActionKind::Read;
  r.mode = Mode::Allow;
  rs.layers.push_back(Layer{LayerKind::Base, "Home", {r}});
  return rs;
}

TEST(RuleSetYamlWrite, ReadsBackToTheSameRuleSet) {
  for (const RuleSet& rs : {every_member(), plain_defaults(), RuleSet{}}) {
    const std::string yaml = rule_set_serialize_yaml(rs);
    auto back = rule_set_deserialize_yaml(yaml);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << yaml;
    EXPECT_EQ(*back, rs) << yaml;
  }
}

TEST(RuleSetYamlWrite, EveryWaitAndOriginKindReadsBack) {
  for (std::size_t w = 0; w < kWaitChoiceKindNames.size(); ++w) {
    for (std::size_t o = 0; o < kOriginKindNames.size(); ++o) {
      RuleSet rs = plain_defaults();
      Rule& r = rs.layers[0].rules[0];
      r.wait = WaitSettings{WaitChoice{static_cast<WaitChoiceKind>(w), 0}, OnTimeout::deny()};
      // Only kinds that carry a number get 77; the others keep the 0 they were built with. The
      // source below follows the same pattern.
      if (r.wait->wait.has_value()) r.wait->wait.value = 77;
      r.origin = Origin{static_cast<OriginKind>(o), {}};
      if (r.origin.has_source()) r.origin.source = "src";
      auto back = rule_set_deserialize_yaml(rule_set_serialize_yaml(rs));
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, rs);
    }
  }
}

TEST(RuleSetYamlWrite, WritesMembersInDeclaredOrderAndAbsentSettingsAsNull) {
  const std::string yaml = rule_set_serialize_yaml(plain_defaults());
  // Compares first occurrences, which is enough with one layer and one rule. A text that is not
  // found gives false, so a missing member fails too.
  auto before = [&](std::string_view a, std::string_view b) {
    const auto pa = yaml.find(a);
    const auto pb = yaml.find(b);
    return pa != std::string::npos && pb != std::string::npos && pa < pb;
  };
  EXPECT_TRUE(before("agents:", "layers:")) << yaml;
  EXPECT_TRUE(before("layers:", "settings:")) << yaml;
  EXPECT_TRUE(before("kind: base", "name: \"Home\"")) << yaml;
  EXPECT_TRUE(before("id: \"r1\"", "action: read")) << yaml;
  EXPECT_TRUE(before("action: read", "mode: allow")) << yaml;
  EXPECT_TRUE(before("mode: allow", "conditions:")) << yaml;
  // The builder sets neither member, so this also shows that their defaults are written out.
  EXPECT_TRUE(before("on_exceed: deny", "origin:")) << yaml;
  EXPECT_NE(yaml.find("stop_after_consecutive_blocks: null"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("rhythm: null"), std::string::npos) << yaml;
  // Members a rule leaves out are not written at all.
  EXPECT_EQ(yaml.find("agent:"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("wait:"), std::string::npos) << yaml;
}

}  // namespace
}  // namespace korva
