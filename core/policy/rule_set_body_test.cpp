/*
 * Runs the four readers that take an already parsed JSON value and give a rule set, a mode, an
 * action kind or a wait choice. Most fixtures are a single rule pasted into a fixed surrounding
 * rule set, turned into a JSON value by `value` and then handed to the reader. The tests look at
 * whether reading succeeds and at the values that come out; error texts are printed to help with a
 * failing run but not compared. The tests share nothing but constant fixtures, so their order does
 * not matter.
 */
#include "core/policy/rule_set_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// A text that is not JSON fails the test here and then goes on as null, which the readers refuse.
// Without the check, a slip in a fixture that is expected to fail would look like the refusal the
// test wants.
Json value(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// Holds the five members an agent must have. One test swaps it for an agent lacking `host` to show
// that a gap there fails the rule set as well.
constexpr std::string_view kAgent = R"({"id":"a","name":"A","platform":"p","host":"h","profile":"x"})";
// The two settings that have no default and are not optional; anything else in the settings may be
// left out.
constexpr std::string_view kSettings = R"({"kill_switch":false,"interruption_limit_per_day":3})";

// A rule set with one layer holding one rule; the pieces replace parts of it.
std::string rule_set_text(std::string_view rule, std::string_view settings = kSettings,
                          std::string_view agent = kAgent) {
  // The rule is pasted in as it stands, without quotes, so it can be written as an object or as an
  // array. The result has exactly one agent, one layer and one rule, which the lookups with
  // `at(0)` in the tests count on.
  return std::string(R"({"agents":[)") + std::string(agent) + R"(],"layers":[{"kind":"base","name":"Base","rules":[)" +
         std::string(rule) + "]}],\"settings\":" + std::string(settings) + "}";
}

// Settings come before the agent in the parameter list, so a test that replaces just the agent has
// to pass `kSettings` itself.
ReadResult<RuleSet> read_set(std::string_view rule, std::string_view settings = kSettings,
                             std::string_view agent = kAgent) {
  return rule_set_from_value(value(rule_set_text(rule, settings, agent)));
}

// The surroundings are fixed and readable, so an error returned from here comes from the rule text
// under test.
ReadResult<Rule> read_one_rule(std::string_view rule) {
  auto set = read_set(rule);
  // The two results differ in value type and share the error type, so the error is wrapped again
  // for the new result.
  if (!set) return std::unexpected(set.error());
  return set->layers.at(0).rules.at(0);
}

TEST(RuleSetBodyTest, ARuleWithOnlyIdAndModeTakesEveryDefault) {
  auto set = read_set(R"({"id":"r1","mode":"allow"})");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const Rule& rule = set->layers.at(0).rules.at(0);
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.mode, Mode::Allow);
  // Each operand is an optional tested for presence, so this one check fails if any of the five
  // was set.
  EXPECT_FALSE(rule.agent || rule.service || rule.scope || rule.action || rule.wait);
  EXPECT_EQ(rule.conditions, Conditions{});
  EXPECT_EQ(rule.on_exceed, OnExceed::Deny);
  EXPECT_EQ(rule.origin, Origin::rule());
  // This default is true, unlike the absent settings checked next, so a reader that merely zeroed
  // the member would fail here.
  EXPECT_TRUE(set->settings.origin_lock);
  EXPECT_FALSE(set->settings.stop_after_consecutive_blocks || set->settings.daily_budget_cents ||
               set->settings.weekly_budget_cents || set->settings.rhythm);
  EXPECT_EQ(set->settings.interruption_limit_per_day, 3u);
}

TEST(RuleSetBodyTest, OriginLockIsOnUnlessTurnedOff) {
  auto off = read_set(R"({"id":"r","mode":"ask"})",
                      R"({"kill_switch":false,"interruption_limit_per_day":3,"origin_lock":false})");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->settings.origin_lock);
}

TEST(RuleSetBodyTest, MissingRequiredMembersFailTheWholeRuleSet) {
  const std::string rule = R"({"id":"r","mode":"ask"})";
  EXPECT_FALSE(read_set(R"({"id":"r"})"));
  // The agent has no `host`. The rule and settings are complete, so the agent alone causes the
  // failure.
  EXPECT_FALSE(read_set(rule, kSettings, R"({"id":"a","name":"A","platform":"p","profile":"x"})"));
  EXPECT_FALSE(read_set(rule, R"({"interruption_limit_per_day":3})"));
  EXPECT_FALSE(read_set(rule, R"({"kill_switch":false})"));
  // The layer has no `rules`. A layer without rules must still say so with an empty array.
  EXPECT_FALSE(rule_set_from_value(
      value(R"({"agents":[],"layers":[{"kind":"base","name":"B"}],"settings":{"kill_switch":false,)"
            R"("interruption_limit_per_day":1}})")));
  EXPECT_FALSE(rule_set_from_value(value(R"({"agents":[],"layers":[]})")));
  EXPECT_FALSE(rule_set_from_value(Json()));
  EXPECT_FALSE(rule_set_from_value(value(R"("rules")")));
}

TEST(RuleSetBodyTest, ModeAndActionNames) {
  struct Case {
    std::string_view text;
    std::optional<Mode> mode;
  };
  // Names match by exact case, so "Allow" is refused. In the object form there must be one member
  // and its value must be null: `true`, an empty object and two names each fail.
  for (const Case& c : std::vector<Case>{{R"("allow")", Mode::Allow},
                                         {R"({"allow":null})", Mode::Allow},
                                         {R"("never")", Mode::Never},
                                         {R"("Allow")", std::nullopt},
                                         {R"({"allow":true})", std::nullopt},
                                         {R"({})", std::nullopt},
                                         {R"({"allow":null,"ask":null})", std::nullopt},
                                         {"null", std::nullopt},
                                         {"1", std::nullopt}}) {
    auto mode = mode_from_value(value(c.text));
    // Turning a failed read into an empty optional lets one comparison serve both kinds of row: a
    // row with `nullopt` demands a refusal.
    EXPECT_EQ(mode ? std::optional<Mode>(*mode) : std::nullopt, c.mode) << c.text;
  }
  EXPECT_EQ(action_kind_from_value(value(R"("withdraw")")).value(), ActionKind::Withdraw);
  EXPECT_EQ(action_kind_from_value(value(R"({"send":null})")).value(), ActionKind::Send);
  EXPECT_FALSE(action_kind_from_value(value(R"("Send")")));
  EXPECT_FALSE(action_kind_from_value(Json()));
}

TEST(RuleSetBodyTest, WaitChoices) {
  struct Case {
    std::string_view text;
    std::optional<WaitChoice> wait;
  };
  // Kinds without data take a missing or null `value` and refuse 5, while `custom_secs` must have
  // one. 1320 is 22 times 60, thus 22:00; 65536 is one more than 16 bits hold. The array form
  // needs both elements, so ["hour1"] fails where ["hour1",null] reads.
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"secs30"})", WaitChoice::of(WaitChoiceKind::Secs30)},
           {R"({"kind":"secs30","value":null})", WaitChoice::of(WaitChoiceKind::Secs30)},
           {R"({"kind":{"hour4":null},"other":1})", WaitChoice::of(WaitChoiceKind::Hour4)},
           {R"({"kind":"secs30","value":5})", std::nullopt},
           {R"({"kind":"custom_secs"})", std::nullopt},
           {R"({"kind":"custom_secs","value":90})", WaitChoice::custom_secs(90)},
           {R"({"kind":"custom_secs","value":-1})", std::nullopt},
           {R"(["until_minute_of_day",1320])", WaitChoice::until_minute_of_day(1320)},
           {R"(["until_minute_of_day",65536])", std::nullopt},
           {R"(["hour1",null])", WaitChoice::of(WaitChoiceKind::Hour1)},
           {R"(["hour1"])", std::nullopt},
           {R"({"value":5})", std::nullopt},
           {R"("secs30")", std::nullopt},
           {"null", std::nullopt}}) {
    auto wait = wait_choice_from_value(value(c.text));
    EXPECT_EQ(wait ? std::optional<WaitChoice>(*wait) : std::nullopt, c.wait) << c.text;
  }
}

TEST(RuleSetBodyTest, OriginsOfRules) {
  // `untrusted` carries a source, so leaving it out is an error, whereas `user` carries none and
  // accepts null in its place.
  EXPECT_FALSE(read_one_rule(R"({"id":"r","mode":"ask","origin":{"kind":"untrusted"}})"));
  EXPECT_EQ(read_one_rule(R"({"id":"r","mode":"ask","origin":{"kind":"untrusted","source":"web"}})")->origin,
            Origin::untrusted("web"));
  EXPECT_EQ(read_one_rule(R"({"id":"r","mode":"ask","origin":{"kind":"user","source":null}})")->origin,
            Origin::user());
  // Null does not count as a text, so it cannot fill the source that `sensitive` needs.
  EXPECT_FALSE(read_one_rule(R"({"id":"r","mode":"ask","origin":{"kind":"sensitive","source":null}})"));
  // The tag itself may take the object form of an enumeration name, here {"answer":null}.
  EXPECT_EQ(read_one_rule(R"({"id":"r","mode":"ask","origin":{"kind":{"answer":null}}})")->origin, Origin::answer());
  auto waiting = read_one_rule(
      R"({"id":"r","mode":"ask","wait":{"wait":{"kind":{"min5":null}},"on_timeout":)"
      R"({"kind":"hold_until_minute_of_day","value":600}}})");
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
  EXPECT_EQ(waiting->wait->wait, WaitChoice::of(WaitChoiceKind::Min5));
}

TEST(RuleSetBodyTest, ConditionWidthsAndLengths) {
  struct Case {
    std::string_view conditions;
    bool reads;
  };
  // Widths decide what reads: -1 fails for the unsigned byte count, while -500 reads for a signed
  // amount. 5.0 is refused for having a fraction part even though it is whole, and a window takes
  // exactly two minutes.
  for (const Case& c : std::vector<Case>{{R"({"working_hours":[540]})", false},
                                         {R"({"working_hours":[540,1020,0]})", false},
                                         {R"({"working_hours":null})", true},
                                         {R"({"working_hours":[540,1020]})", true},
                                         {R"({"max_attachment_bytes":-1})", false},
                                         {R"({"max_amount_per_day":-500})", true},
                                         {R"({"max_amount_per_action":5.0})", false},
                                         {R"({"max_count_per_day":"3"})", false},
                                         {R"({"destinations":[]})", true},
                                         {R"({"effect_at_most":"lasting","unknown":[1]})", true},
                                         {R"({"effect_at_most":"forever"})", false}}) {
    const std::string rule = R"({"id":"r","mode":"ask","conditions":)" + std::string(c.conditions) + "}";
    EXPECT_EQ(read_one_rule(rule).has_value(), c.reads) << c.conditions;
  }
  auto rule = read_one_rule(R"({"id":"r","mode":"ask","conditions":{"max_amount_per_day":-500,"destinations":[]}})");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->conditions.max_amount_per_day, -500);
  // An empty list must come back present. An absent optional would not compare equal to an empty
  // vector.
  EXPECT_EQ(rule->conditions.destinations, std::vector<std::string>{});
}

TEST(RuleSetBodyTest, SettingsWidths) {
  const std::string rule = R"({"id":"r","mode":"ask"})";
  EXPECT_FALSE(read_set(rule, R"({"kill_switch":false,"interruption_limit_per_day":3.0})"));
  // `NS` is a placeholder that makes this text invalid JSON until `with` puts a number in its
  // place.
  const std::string rhythm = R"({"kill_switch":false,"interruption_limit_per_day":3,"daily_budget_cents":-5,)"
                             R"("rhythm":{"schedule":{"night_start":NS,"night_end":360},"day_tiers":["low"],)"
                             R"("night_tiers":[]}})";
  auto with = [&](std::string_view night_start) {
    std::string text = rhythm;
    // The search is case-sensitive, so it skips `night_start` and finds the two-letter
    // placeholder; the 2 is that placeholder's length.
    text.replace(text.find("NS"), 2, night_start);
    return read_set(rule, text);
  };
  EXPECT_FALSE(with("65536"));
  // 5000 lies beyond the 1440 minutes of a day and still reads, because the reader checks the
  // 16-bit width and not the time of day.
  auto ok = with("5000");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->settings.rhythm->schedule.night_start, 5000);
  EXPECT_EQ(ok->settings.daily_budget_cents, -5);
}

TEST(RuleSetBodyTest, ArrayFormsOfRecords) {
  // A rule as an array: id to mode present, the trailing members left out.
  auto set = rule_set_from_value(value(
      R"([[["a","A","p","h","x"]],[["base","Base",[["r",null,null,null,"send","ask"]]]],[null,null,null,false,2,null]])"));
  // Array elements go by position: "send" is the fifth member, `action`, and "ask" the sixth,
  // `mode`. The settings array stops after the null for `rhythm`, so `origin_lock` keeps its
  // default.
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const Rule& rule = set->layers.at(0).rules.at(0);
  EXPECT_EQ(rule.action, ActionKind::Send);
  EXPECT_EQ(rule.mode, Mode::Ask);
  EXPECT_TRUE(set->settings.origin_lock);
  EXPECT_EQ(set->agents.at(0).host, "h");
  // Five members are not enough for a rule.
  EXPECT_FALSE(rule_set_from_value(
      value(R"([[],[["base","Base",[["r",null,null,null,"send"]]]],[null,null,null,false,2,null]])")));
  // Agents and layers are there but the third element, the settings, is not, and it has no
  // default.
  EXPECT_FALSE(rule_set_from_value(value(R"([[],[]])")));
  // Trailing conditions may be left out of their array too.
  auto short_conditions = read_one_rule(R"(["r",null,null,null,null,"ask",[100,null,null,["x"]],"ask"])");
  // Conditions have eleven members; this array gives four, so 100 lands in the amount per action
  // and ["x"] in the destinations.
  ASSERT_TRUE(short_conditions.has_value()) << short_conditions.error().text();
  EXPECT_EQ(short_conditions->conditions.max_amount_per_action, 100);
  EXPECT_EQ(short_conditions->conditions.destinations, std::vector<std::string>{"x"});
  EXPECT_EQ(short_conditions->on_exceed, OnExceed::Ask);
  // Twelve elements for the eleven members of conditions: leaving some off is allowed, a surplus
  // is not.
  EXPECT_FALSE(read_one_rule(R"(["r",null,null,null,null,"ask",[1,2,3,[],4,5,null,null,6,true,"none",7]])"));
  // The same limit for a rule, which has ten members and is given eleven elements.
  EXPECT_FALSE(read_one_rule(R"(["r",null,null,null,null,"ask",{},"deny",null,{"kind":"rule"},11])"));
}

TEST(RuleSetBodyTest, UnknownMembersAreIgnoredAtEveryLevel) {
  // Puts an unknown member in the rule set, the layer, the rule and the settings in turn, each
  // holding a different kind of value.
  auto set = rule_set_from_value(value(
      R"({"extra":1,"agents":[],"layers":[{"kind":"space","name":"S","x":[],"rules":[{"id":"r","mode":"never",)"
      R"("why":"?"}]}],"settings":{"kill_switch":true,"interruption_limit_per_day":0,"note":{}}})"));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(set->layers.at(0).kind, LayerKind::Space);
  EXPECT_TRUE(set->settings.kill_switch);
}

}  // namespace
}  // namespace korva
