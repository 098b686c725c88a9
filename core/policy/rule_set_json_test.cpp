/*
 * Pins down the JSON form of the rule set: what reads, the exact error texts, and the text that is
 * written. Fixtures are JSON texts that `read_as` parses and passes to one reader, while
 * `error_of` turns the outcome into a text that tables of cases can compare. Whole rule sets are
 * written through `canonical_of` and often read again, so that reader and writer are tested
 * against each other. The tests share constant fixtures only and can run in any order.
 */
#include "core/policy/rule_set_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korva {
namespace {

// Reads `text` with one of the readers; the value on success.
template <class F>
auto read_as(std::string_view text, F read) -> decltype(read(Json())) {
  auto value = parse_json(text);
  // A fixture that does not parse is reported as a failure of the test itself. Otherwise a slip in
  // a text that is meant to be refused would pass for the reader's own refusal.
  if (!value) {
    ADD_FAILURE() << "fixture is not JSON: " << text << ": " << value.error().message;
    // The parser's error fits the reader's result type, so callers can treat both alike.
    return std::unexpected(value.error());
  }
  return read(*value);
}

// The error message a reader gives for `text`, or "<read>" when it read.
template <class F>
std::string error_of(std::string_view text, F read) {
  // "<read>" is not a text a reader gives, so a case that expects an error fails visibly when the
  // input reads after all.
  auto result = read_as(text, read);
  return result ? std::string("<read>") : result.error().message;
}

// Gives one text per value, so a string comparison covers members, order and number forms
// together.
std::string canonical_of(const RuleSet& rules) { return canonical_json(rule_set_to_value(rules)); }

// Has just the members that cannot be left out; what else shows up in the written form comes from
// defaults.
constexpr std::string_view kMinimal =
    R"({"agents":[],"layers":[],"settings":{"kill_switch":false,"interruption_limit_per_day":3}})";

// A rule set that uses every member and every kind of tagged value, with
// values at the edges of their widths.
constexpr std::string_view kFull = R"({
  "agents": [{"id": "claude-code", "name": "Claude", "platform": "claude-code", "host": "laptop",
              "profile": "dev"}],
  "layers": [
    {"kind": "base", "name": "Base", "rules": [
      {"id": "base.read", "action": "read", "mode": "allow"},
      {"id": "pay.small", "agent": "claude-code", "service": "bank", "scope": "acct/", "action": "pay",
       "mode": "allow",
       "conditions": {"max_amount_per_action": -500, "max_amount_per_day": 10000,
                      "max_amount_per_week": 50000, "destinations": ["a@example.com", ""],
                      "max_count_per_day": 4294967295, "max_attachment_bytes": 18446744073709551615,
                      "working_hours": [540, 1020], "quiet_hours": [1380, 420], "expires_at": -1,
                      "origin_trusted_only": true, "effect_at_most": "lasting"},
       "on_exceed": "ask",
       "wait": {"wait": {"kind": "until_minute_of_day", "value": 1439},
                "on_timeout": {"kind": "hold_until_minute_of_day", "value": 65535}},
       "origin": {"kind": "untrusted", "source": "web:example.com"}}]},
    {"kind": "pack", "name": "Pack \u00e9\n", "rules": [
      {"id": "r3", "mode": "never", "conditions": {"destinations": [], "origin_trusted_only": false},
       "wait": {"wait": {"kind": "custom_secs", "value": 4294967295}, "on_timeout": {"kind": "deny"}},
       "origin": {"kind": "sensitive", "source": ""}},
      {"id": "r3", "mode": "ask", "origin": {"kind": "answer"}}]},
    {"kind": "space", "name": "", "rules": []},
    {"kind": "environment", "name": "env", "rules": []},
    {"kind": "agent", "name": "agent", "rules": []}],
  "settings": {"stop_after_consecutive_blocks": 3, "daily_budget_cents": -9223372036854775808,
               "weekly_budget_cents": 9223372036854775807, "kill_switch": true,
               "interruption_limit_per_day": 0,
               "rhythm": {"schedule": {"night_start": 1320, "night_end": 420},
                          "day_tiers": ["low", "money_send"], "night_tiers": ["never", "irreversible_flagged"]},
               "origin_lock": false}
})";

// ---- Whole rule sets ------------------------------------------------------

TEST(RuleSetJson, MinimalRuleSetReadsWithDefaultsAndItsCanonicalForm) {
  // The read values are checked before the written text, so a wrong default shows up at the member
  // concerned and not merely as a long text that differs.
  auto rules = rule_set_from_json_text(kMinimal);
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_TRUE(rules->agents.empty());
  EXPECT_TRUE(rules->layers.empty());
  const GlobalSettings& s = rules->settings;
  EXPECT_FALSE(s.kill_switch);
  EXPECT_EQ(s.interruption_limit_per_day, 3u);
  EXPECT_FALSE(s.rhythm);
  EXPECT_FALSE(s.daily_budget_cents);
  EXPECT_FALSE(s.weekly_budget_cents);
  EXPECT_FALSE(s.stop_after_consecutive_blocks);
  // An absent `origin_lock` reads as true, while the other members that were left out are absent.
  EXPECT_TRUE(s.origin_lock);
  // Budgets, stop count and rhythm are written as null, never left out.
  EXPECT_EQ(canonical_of(*rules),
            R"({"agents":[],"layers":[],"settings":{"daily_budget_cents":null,"interruption_limit_per_day":3,)"
            R"("kill_switch":false,"origin_lock":true,"rhythm":null,"stop_after_consecutive_blocks":null,)"
            R"("weekly_budget_cents":null}})");
}

TEST(RuleSetJson, OriginLockCanBeTurnedOff) {
  auto rules = rule_set_from_json_text(
      R"({"agents":[],"layers":[],"settings":{"kill_switch":false,"interruption_limit_per_day":3,"origin_lock":false}})");
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_FALSE(rules->settings.origin_lock);
}

// Goes from text to value to text and through the same again. A member dropped by the writer would
// come back as its default in `second` and break the comparison of the values; comparing the texts
// as well catches output that is not stable.
TEST(RuleSetJson, ReadWriteReadIsByteIdenticalInCanonicalForm) {
  auto first = rule_set_from_json_text(kFull);
  ASSERT_TRUE(first) << first.error().text();
  const std::string text = canonical_of(*first);
  auto second = rule_set_from_json_text(text);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(canonical_of(*second), text);
  // The stored member order of the value is already key order, so a writer
  // that keeps stored order prints the same text.
  EXPECT_EQ(json_compact(rule_set_to_value(*first)), text);
}

TEST(RuleSetJson, FullRuleSetReadsEveryMember) {
  auto rules = rule_set_from_json_text(kFull);
  ASSERT_TRUE(rules) << rules.error().text();
  // The fixture has one layer of each kind. The count is asserted, not just expected, because the
  // lines below index into the layers without a check of their own.
  ASSERT_EQ(rules->layers.size(), 5u);
  EXPECT_EQ(rules->layers[1].kind, LayerKind::Pack);
  EXPECT_EQ(rules->layers[1].name, "Pack \xC3\xA9\n");
  const Rule& pay = rules->layers[0].rules[1];
  // The member is an optional, and comparing it with a plain value holds only when it is present
  // and equal.
  EXPECT_EQ(pay.agent, "claude-code");
  EXPECT_EQ(pay.action, ActionKind::Pay);
  EXPECT_EQ(pay.on_exceed, OnExceed::Ask);
  // Amounts are signed and a negative one reads as it stands.
  EXPECT_EQ(pay.conditions.max_amount_per_action, -500);
  EXPECT_EQ(pay.conditions.max_count_per_day, 4294967295u);
  // This is the largest 64-bit number. Reading it through a double would round it up to
  // 18446744073709551616, so the check shows that integers stay exact.
  EXPECT_EQ(pay.conditions.max_attachment_bytes, 18446744073709551615u);
  // 1380 is 23:00 and 420 is 07:00: a start later than the end is kept, not swapped. The extra
  // parentheses stop the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(pay.conditions.quiet_hours, (MinuteWindow{1380, 420}));
  EXPECT_EQ(pay.conditions.effect_at_most, Effect::Lasting);
  // 1439 is the last minute of a day, while 65535 is the last number that fits the 16-bit reader.
  EXPECT_EQ(pay.wait, (WaitSettings{WaitChoice::until_minute_of_day(1439), OnTimeout::hold_until_minute_of_day(65535)}));
  EXPECT_EQ(pay.origin, Origin::untrusted("web:example.com"));
  const Rule& never = rules->layers[1].rules[0];
  // Must be present before it is dereferenced on the next line; the list itself is empty.
  ASSERT_TRUE(never.conditions.destinations);
  EXPECT_TRUE(never.conditions.destinations->empty());
  // An empty source is a source: it is not taken for a missing one.
  EXPECT_EQ(never.origin, Origin::sensitive(""));
  EXPECT_EQ(never.wait->wait, WaitChoice::custom_secs(4294967295u));
  // Reading never checks one member against another: repeated rule ids read.
  EXPECT_EQ(rules->layers[1].rules[1].id, "r3");
  // The smallest 64-bit number has no positive counterpart of the same width, so a parser that
  // read the digits first and negated them later could lose it.
  EXPECT_EQ(rules->settings.daily_budget_cents, INT64_MIN);
  ASSERT_TRUE(rules->settings.rhythm);
  // The tiers stand in the order of the text, not in the order of the enumeration.
  EXPECT_EQ(rules->settings.rhythm->night_tiers, (std::vector<Tier>{Tier::Never, Tier::IrreversibleFlagged}));
}

// Looks for parts of the written text and not the whole, so it stays valid when the big fixture
// gains members in other places.
TEST(RuleSetJson, TopLevelMembersComeOutSortedByKey) {
  auto rules = rule_set_from_json_text(kFull);
  ASSERT_TRUE(rules);
  const std::string text = canonical_of(*rules);
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a test for a prefix.
  EXPECT_EQ(text.rfind(R"({"agents":)", 0), 0u);
  EXPECT_LT(text.find(R"("layers":)"), text.find(R"("settings":)"));
  // The rule was given with an id, an action and a mode; the sorted text shows the defaults filled
  // in and the absent members left out.
  EXPECT_NE(text.find(R"({"action":"read","conditions":{},"id":"base.read","mode":"allow",)"
                      R"("on_exceed":"deny","origin":{"kind":"rule"}})"),
            std::string::npos);
}

TEST(RuleSetJson, TextFormParticulars) {
  // Keys are compared after unescaping.
  auto escaped = rule_set_from_json_text(
      R"({"agents":[],"layers":[],"settings":{"kill_switch":false,"interruption_limit_per_day":3,"origin_\u006cock":false}})");
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_FALSE(escaped->settings.origin_lock);
  // White space may surround the value; nothing else may follow it.
  EXPECT_TRUE(rule_set_from_json_text(std::string(" \n") + std::string(kMinimal) + "\n\t "));
  // A second value after the first is refused even when white space separates the two.
  EXPECT_FALSE(rule_set_from_json_text(std::string(kMinimal) + " {}"));
  // No text at all is an error, not an empty rule set.
  EXPECT_FALSE(rule_set_from_json_text(""));
}

// ---- Rules ----------------------------------------------------------------

TEST(RuleSetJson, RuleWithOnlyIdAndModeGainsItsDefaults) {
  // Gives the two members a rule cannot do without. The checks below cover the eight others, both
  // those with a default and those that are optional.
  auto rule = read_as(R"({"id":"r1","mode":"allow"})", read_rule);
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_EQ(rule->id, "r1");
  EXPECT_EQ(rule->mode, Mode::Allow);
  EXPECT_EQ(rule->conditions, Conditions{});
  EXPECT_EQ(rule->on_exceed, OnExceed::Deny);
  EXPECT_EQ(rule->origin, Origin::rule());
  EXPECT_FALSE(rule->agent || rule->service || rule->scope || rule->action || rule->wait);

  // There is no writer for a lone rule in the header, so the rule is put into an otherwise default
  // rule set to be written.
  RuleSet rules;
  rules.layers.push_back(Layer{LayerKind::Base, "b", {*rule}});
  const std::string text = canonical_of(rules);
  // The two members that were read have become five, because defaults are written out.
  EXPECT_NE(text.find(R"("rules":[{"conditions":{},"id":"r1","mode":"allow","on_exceed":"deny",)"
                      R"("origin":{"kind":"rule"}}])"),
            std::string::npos)
      << text;
  auto back = rule_set_from_json_text(text);
  ASSERT_TRUE(back) << back.error().text();
  // The explicit defaults in the text must give the same rule as their absence did.
  EXPECT_EQ(back->layers[0].rules[0], *rule);
}

TEST(RuleSetJson, UnknownMembersAreSkippedWhateverTheyHold) {
  // Each unknown member is close to a real one: `on_exced` is misspelt, `Mode` differs in case and
  // the inner `mode` belongs to another object. None may set a field or cause an error.
  auto rule = read_as(R"({"id":"r1","on_exced":"ask","extra":{"x":[1,{"y":null}],"mode":"never"},"mode":"ask",
                          "Mode":"never"})",
                      read_rule);
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_EQ(rule->mode, Mode::Ask);
  // The misspelt member is dropped without notice, so the rule keeps the stricter default.
  EXPECT_EQ(rule->on_exceed, OnExceed::Deny);
}

TEST(RuleSetJson, NullOptionalMembersAreAbsent) {
  // Covers optional members holding plain, enumerated and record values, because null has to be
  // caught before the reader of the value sees it.
  auto rule = read_as(R"({"id":"r1","mode":"allow","agent":null,"action":null,"wait":null,
                          "conditions":{"destinations":null,"working_hours":null,"effect_at_most":null}})",
                      read_rule);
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_FALSE(rule->agent);
  EXPECT_FALSE(rule->action);
  EXPECT_FALSE(rule->wait);
  // With its three members null, the object equals conditions that were never given.
  EXPECT_EQ(rule->conditions, Conditions{});
  // A default member is not optional: null is a wrong value there.
  EXPECT_EQ(error_of(R"({"id":"r1","mode":"allow","conditions":null})", read_rule),
            "invalid type: unit value, expected struct Conditions");
  EXPECT_EQ(error_of(R"({"id":"r1","mode":"allow","on_exceed":null})", read_rule),
            "invalid type: unit value, expected string or map");
}

TEST(RuleSetJson, DestinationsAbsentAndEmptyStayDistinct) {
  // One text leaves the list out, the other gives an empty one; the two must not read alike.
  auto absent = read_as(R"({"max_amount_per_day":5})", read_conditions);
  auto empty = read_as(R"({"destinations":[]})", read_conditions);
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->destinations);
  // Presence is asserted first because the next line looks inside the optional.
  ASSERT_TRUE(empty->destinations);
  EXPECT_TRUE(empty->destinations->empty());

  Rule rule;
  rule.id = "d";
  rule.mode = Mode::Allow;
  // Builds the value in code, so this half tests the writer and then the way back, apart from the
  // reading above.
  rule.conditions.destinations = std::vector<std::string>{};
  RuleSet rules;
  rules.layers.push_back(Layer{LayerKind::Base, "b", {rule}});
  const std::string text = canonical_of(rules);
  EXPECT_NE(text.find(R"("conditions":{"destinations":[]})"), std::string::npos) << text;
  auto back = rule_set_from_json_text(text);
  ASSERT_TRUE(back);
  // If the writer left out empty lists, this rule would come back with no destinations member at
  // all.
  EXPECT_EQ(back->layers[0].rules[0].conditions.destinations, std::vector<std::string>{});
}

TEST(RuleSetJson, MinutesAreNotCheckedAgainstTheDay) {
  // Minutes of a day run from 0 to 1439, so 1440 is the first one outside it and 65535 the last
  // that fits 16 bits. A window whose ends are equal also reads.
  auto c = read_as(R"({"working_hours":[1440,65535],"quiet_hours":[600,600]})", read_conditions);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->working_hours, (MinuteWindow{1440, 65535}));
  EXPECT_EQ(c->quiet_hours, (MinuteWindow{600, 600}));
  // The schedule follows the same rule: the width is checked, the time of day is not.
  auto s = read_as(R"({"night_start":2000,"night_end":2000})", read_day_schedule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->night_start, 2000);
}

// ---- Error texts ------------------------------------------------------------

struct ErrorCase {
  // Printed when a case fails, to tell which row of the table it was.
  const char* name;
  const char* text;
  // Null means that some error must come but its wording is left open. Only the loop over the rule
  // cases handles null; rows in the other tables need a text.
  const char* message;
};

TEST(RuleSetJson, RuleErrorTexts) {
  // Two possible names are listed as "`a` or `b`", three or more as "one of". A repeated key is
  // reported before its value is looked at, so the second `id` gives a duplicate error although 5
  // is no text. Within an origin the bad source "x" is reported ahead of the later repeat, because
  // it is read first.
  const ErrorCase cases[] = {
      {"mode in the wrong case", R"({"id":"r1","mode":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `ask`, `never`"},
      {"two-name enumeration", R"({"id":"r1","mode":"allow","on_exceed":"block"})",
       "unknown variant `block`, expected `ask` or `deny`"},
      {"action kind", R"({"id":"r1","mode":"allow","action":"Read"})",
       "unknown variant `Read`, expected one of `read`, `write`, `send`, `share`, `delete`, `pay`, `spend`, "
       "`push`, `secret`, `trade`, `withdraw`"},
      {"repeated key with equal values", R"({"id":"r1","mode":"allow","mode":"allow"})",
       "duplicate field `mode`"},
      {"repeated key before its bad value", R"({"id":"r1","id":5,"mode":"allow"})", "duplicate field `id`"},
      {"missing mode", R"({"id":"r1"})", "missing field `mode`"},
      {"missing id after mode", R"({"mode":"allow"})", "missing field `id`"},
      {"not an object", R"("r1")", R"(invalid type: string "r1", expected struct Rule)"},
      {"id as a number", R"({"id":7,"mode":"allow"})", "invalid type: integer `7`, expected a string"},
      {"mode as a number", R"({"id":"r1","mode":2})", "invalid type: integer `2`, expected string or map"},
      {"enumeration object with a value", R"({"id":"r1","mode":{"never":1}})", nullptr},
      {"origin user with a source", R"({"id":"r1","mode":"allow","origin":{"kind":"user","source":"x"}})",
       R"(invalid type: string "x", expected unit variant Origin::User)"},
      {"untrusted without a source", R"({"id":"r1","mode":"allow","origin":{"kind":"untrusted"}})",
       "missing field `source`"},
      {"origin without kind", R"({"id":"r1","mode":"allow","origin":{"source":"x"}})", "missing field `kind`"},
      {"origin kind twice", R"({"id":"r1","mode":"allow","origin":{"kind":"user","kind":"user"}})",
       "duplicate field `kind`"},
      {"bad content ahead of a repeated key",
       R"({"id":"r1","mode":"allow","origin":{"kind":"user","source":"x","source":null}})",
       R"(invalid type: string "x", expected unit variant Origin::User)"},
      {"origin source twice",
       R"({"id":"r1","mode":"allow","origin":{"kind":"untrusted","source":"a","source":"a"}})",
       "duplicate field `source`"},
      {"unknown origin",
       R"({"id":"r1","mode":"allow","origin":{"kind":"owner"}})",
       "unknown variant `owner`, expected one of `user`, `rule`, `mandate`, `answer`, `untrusted`, `sensitive`, "
       "`unknown`"},
      {"origin as a string", R"({"id":"r1","mode":"allow","origin":"rule"})",
       R"(invalid type: string "rule", expected adjacently tagged enum Origin)"},
      {"custom wait without value",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"custom_secs"},"on_timeout":{"kind":"deny"}}})",
       "missing field `value`"},
      {"wait with a value it does not carry",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"until_answered","value":5},"on_timeout":{"kind":"deny"}}})",
       "invalid type: integer `5`, expected unit variant WaitChoice::UntilAnswered"},
      {"deny with a value",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"min2"},"on_timeout":{"kind":"deny","value":0}}})",
       "invalid type: integer `0`, expected unit variant OnTimeout::Deny"},
      {"unknown wait",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"min3"},"on_timeout":{"kind":"deny"}}})",
       "unknown variant `min3`, expected one of `secs30`, `min2`, `min5`, `min15`, `hour1`, `hour4`, "
       "`until_minute_of_day`, `until_answered`, `custom_secs`"},
      {"unknown time-out",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"min2"},"on_timeout":{"kind":"hold"}}})",
       "unknown variant `hold`, expected `deny` or `hold_until_minute_of_day`"},
      {"wait without time-out", R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"min2"}}})",
       "missing field `on_timeout`"},
      {"minute out of range",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"until_minute_of_day","value":65536},"on_timeout":{"kind":"deny"}}})",
       "invalid value: integer `65536`, expected u16"},
      {"custom seconds out of range",
       R"({"id":"r1","mode":"ask","wait":{"wait":{"kind":"custom_secs","value":4294967296},"on_timeout":{"kind":"deny"}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"text content as a number",
       R"({"id":"r1","mode":"allow","origin":{"kind":"sensitive","source":3}})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    // All rows go through `read_rule`, so an error in a nested wait or origin must come out of the
    // rule with its text unchanged.
    const std::string got = error_of(c.text, read_rule);
    // The wording for an enumeration object holding a value is left open; what counts is that it
    // does not read.
    if (c.message == nullptr) {
      EXPECT_NE(got, "<read>") << c.name;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
}

TEST(RuleSetJson, ConditionErrorTexts) {
  // A pair that is too short reports its length, one that is too long reports "trailing
  // characters". Numbers with a fraction or an exponent are floating point whatever their value,
  // so 1e3 is refused and shown as 1000.0. In the last row ["x"] is taken as the array form, so
  // "x" meets the first member, an amount, and the text asks for i64.
  const ErrorCase cases[] = {
      {"pair of one", R"({"working_hours":[540]})", "invalid length 1, expected a tuple of size 2"},
      {"empty pair", R"({"quiet_hours":[]})", "invalid length 0, expected a tuple of size 2"},
      {"pair of three", R"({"working_hours":[540,1020,1200]})", "trailing characters"},
      {"pair as an object", R"({"working_hours":{"start":1}})", "invalid type: map, expected a tuple of size 2"},
      {"minute as text", R"({"working_hours":["540",1020]})", R"(invalid type: string "540", expected u16)"},
      {"amount with a fraction", R"({"max_amount_per_action":12.0})",
       "invalid type: floating point `12.0`, expected i64"},
      {"amount with an exponent", R"({"max_amount_per_day":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"amount beyond i64", R"({"max_amount_per_week":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"count beyond u32", R"({"max_count_per_day":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"destinations as a text", R"({"destinations":"a@b"})", R"(invalid type: string "a@b", expected a sequence)"},
      {"destination as a number", R"({"destinations":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"flag as a number", R"({"origin_trusted_only":1})", "invalid type: integer `1`, expected a boolean"},
      {"unknown effect", R"({"effect_at_most":"permanent"})",
       "unknown variant `permanent`, expected one of `none`, `lasting`, `irreversible`"},
      {"conditions as a list of values", R"(["x"])", R"(invalid type: string "x", expected i64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_conditions), c.message) << c.name;
}

TEST(RuleSetJson, NegativeNumberForAnUnsignedMemberIsRefused) {
  // Checks that the text names the number and the expected width, and leaves the rest of the
  // wording open.
  const std::string got = error_of(R"({"max_count_per_day":-1})", read_conditions);
  EXPECT_NE(got.find("integer `-1`"), std::string::npos) << got;
  EXPECT_NE(got.find("u32"), std::string::npos) << got;
}

TEST(RuleSetJson, SettingsAndRuleSetErrorTexts) {
  // An empty array for the rhythm is read as the array form of the record, hence the complaint
  // about 0 of 3 elements and not about a wrong type. A missing end of the schedule comes up
  // through two records with its text intact.
  const ErrorCase settings_cases[] = {
      {"no kill switch", R"({"interruption_limit_per_day":3})", "missing field `kill_switch`"},
      {"no interruption limit", R"({"kill_switch":false})", "missing field `interruption_limit_per_day`"},
      {"kill switch as text", R"({"kill_switch":"false","interruption_limit_per_day":3})",
       R"(invalid type: string "false", expected a boolean)"},
      {"rhythm as a list", R"({"kill_switch":false,"interruption_limit_per_day":3,"rhythm":[]})",
       "invalid length 0, expected struct Rhythm with 3 elements"},
      {"unknown tier",
       R"({"kill_switch":false,"interruption_limit_per_day":3,"rhythm":{"schedule":{"night_start":1,"night_end":2},"day_tiers":["high"],"night_tiers":[]}})",
       "unknown variant `high`, expected one of `low`, `money_send`, `irreversible_flagged`, `never`"},
      {"schedule without end",
       R"({"kill_switch":false,"interruption_limit_per_day":3,"rhythm":{"schedule":{"night_start":1},"day_tiers":[],"night_tiers":[]}})",
       "missing field `night_end`"},
      {"as null", "null", "invalid type: unit value, expected struct GlobalSettings"},
  };
  for (const auto& c : settings_cases) EXPECT_EQ(error_of(c.text, read_global_settings), c.message) << c.name;

  // Several texts lack settings or layers too, yet the error is the one inside the member given:
  // members are read as they come, and gaps are reported once the rest has read. So `team` is
  // reported and not the missing settings.
  const ErrorCase set_cases[] = {
      {"no settings", R"({"agents":[],"layers":[]})", "missing field `settings`"},
      {"no agents", R"({"layers":[],"settings":{"kill_switch":false,"interruption_limit_per_day":1}})",
       "missing field `agents`"},
      {"a text", R"("rules")", R"(invalid type: string "rules", expected struct RuleSet)"},
      {"a number", "1.5", "invalid type: floating point `1.5`, expected struct RuleSet"},
      {"layers as a map", R"({"agents":[],"layers":{}})", "invalid type: map, expected a sequence"},
      {"unknown layer kind", R"({"agents":[],"layers":[{"kind":"team","name":"t","rules":[]}]})",
       "unknown variant `team`, expected one of `base`, `space`, `environment`, `agent`, `pack`"},
      {"layer without rules", R"({"agents":[],"layers":[{"kind":"base","name":"t"}]})", "missing field `rules`"},
      {"agent without profile", R"({"agents":[{"id":"a","name":"n","platform":"p","host":"h"}]})",
       "missing field `profile`"},
      {"failure deep inside a rule",
       R"({"agents":[],"layers":[{"kind":"base","name":"b","rules":[{"id":"a","mode":"allow"},{"id":"b","mode":"maybe"}]}]})",
       "unknown variant `maybe`, expected one of `allow`, `ask`, `never`"},
  };
  for (const auto& c : set_cases) EXPECT_EQ(error_of(c.text, read_rule_set), c.message) << c.name;
}

TEST(RuleSetJson, FailureDeepInsideCarriesItsPath) {
  // The first rule is good and the second is bad, so the path has to point past a rule that did
  // read.
  auto result = rule_set_from_json_text(
      R"({"agents":[],"layers":[{"kind":"base","name":"b","rules":[{"id":"a","mode":"allow"},{"id":"b","mode":"maybe"}]}]})");
  ASSERT_FALSE(result);
  // Positions count from 0: `rules[1]` is the second rule of the first layer. The path is kept
  // apart from the message, which is why the tables above do not show it.
  EXPECT_EQ(result.error().path_text(), "layers[0].rules[1].mode");
}

// ---- JSON particulars -------------------------------------------------------

TEST(RuleSetJson, EnumerationAsAnObjectWithANullMember) {
  // Uses the object form for a required, a defaulted and an optional member, since each kind of
  // entry must pass the value on to the enumeration reader.
  auto never = read_as(R"({"id":"r1","mode":{"never":null},"on_exceed":{"deny":null},"action":{"pay":null}})",
                       read_rule);
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_EQ(never->mode, Mode::Never);
  EXPECT_EQ(never->on_exceed, OnExceed::Deny);
  EXPECT_EQ(never->action, ActionKind::Pay);
  // The next three are near misses of that form: a value other than null, two names in one object,
  // and an array around the name.
  EXPECT_NE(error_of(R"({"id":"r1","mode":{"never":1}})", read_rule), "<read>");
  EXPECT_NE(error_of(R"({"id":"r1","mode":{"never":null,"allow":null}})", read_rule), "<read>");
  EXPECT_NE(error_of(R"({"id":"r1","mode":["never"]})", read_rule), "<read>");
  // The form works for a reader called directly as well, not just for a member of a record.
  auto tier = read_as(R"({"money_send":null})", read_tier);
  ASSERT_TRUE(tier);
  EXPECT_EQ(*tier, Tier::MoneySend);
}

TEST(RuleSetJson, TaggedValuesInEitherOrderAndAsArrays) {
  struct Case {
    const char* text;
    Origin origin;
  };
  // Covers the source ahead of the kind, the array form, null for a kind without a source, and an
  // unknown member beside the tag.
  const Case reads[] = {
      {R"({"source":"mail","kind":"untrusted"})", Origin::untrusted("mail")},
      {R"(["untrusted","mail"])", Origin::untrusted("mail")},
      {R"({"kind":"user","source":null})", Origin::user()},
      {R"({"source":null,"kind":"user"})", Origin::user()},
      {R"(["user",null])", Origin::user()},
      {R"({"kind":"unknown","note":[1,2]})", Origin::unknown()},
      {R"({"kind":"mandate"})", Origin::mandate()},
  };
  for (const auto& c : reads) {
    auto origin = read_as(c.text, read_origin);
    // Asserted, because the next line dereferences the result; the text of the case is printed
    // since these rows have no name.
    ASSERT_TRUE(origin) << c.text << ": " << origin.error().text();
    EXPECT_EQ(*origin, c.origin) << c.text;
  }
  // A content held before its kind is still checked once the kind is known.
  EXPECT_EQ(error_of(R"({"source":"x","kind":"rule"})", read_origin),
            R"(invalid type: string "x", expected unit variant Origin::Rule)");
  // When "x" is met it is not yet known that a number is needed. The complaint about u32 shows
  // that the content is judged by the kind that follows it.
  EXPECT_EQ(error_of(R"({"value":"x","kind":"custom_secs"})", read_wait_choice),
            R"(invalid type: string "x", expected u32)");
  // The array form holds exactly the name and the content.
  EXPECT_NE(error_of(R"(["user"])", read_origin), "<read>");
  EXPECT_NE(error_of(R"([])", read_origin), "<read>");
  EXPECT_NE(error_of(R"(["user",null,null])", read_origin), "<read>");
  EXPECT_EQ(error_of(R"(["user","x"])", read_origin), R"(invalid type: string "x", expected unit variant Origin::User)");
  // Position 0 makes this a check of the beginning, leaving the rest of the message open.
  EXPECT_EQ(error_of(R"(["custom_secs"])", read_wait_choice).find("invalid length 1"), 0u);

  // The outer brackets are the list and the inner ones the tagged value, so the single element is
  // itself the array [name, content].
  auto hold = read_as(R"([["hold_until_minute_of_day",480]])", [](const Json& v) {
    return read_list<OnTimeout>(v, read_on_timeout);
  });
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->at(0), OnTimeout::hold_until_minute_of_day(480));
}

TEST(RuleSetJson, RecordsAsArraysOfTheirMembers) {
  // In the rule, null stands for the absent agent and wait, {"read":null} is the action, and the
  // final object the origin. In the settings, 500 is second and so the daily budget, `true` the
  // kill switch and 2 the interruption limit; the rhythm is an array holding a schedule that is an
  // array too.
  auto rules = rule_set_from_json_text(
      R"([[["a","Agent","p","h","x"]],[["base","b",[["r1",null,"files","c:/",{"read":null},"allow",{},"ask",null,{"kind":"user"}]]]],)"
      R"([null,500,null,true,2,[[0,360],["low"],[]],false]])");
  ASSERT_TRUE(rules) << rules.error().text();
  // The sizes are asserted before indexing; the layers below use `at`, which throws when there are
  // none.
  ASSERT_EQ(rules->agents.size(), 1u);
  EXPECT_EQ(rules->agents[0].profile, "x");
  const Rule& rule = rules->layers.at(0).rules.at(0);
  // Null in the second place must leave the agent absent and still count as a position, so that
  // "files" lands in `service`.
  EXPECT_FALSE(rule.agent);
  EXPECT_EQ(rule.service, "files");
  EXPECT_EQ(rule.action, ActionKind::Read);
  EXPECT_EQ(rule.on_exceed, OnExceed::Ask);
  EXPECT_EQ(rule.origin, Origin::user());
  EXPECT_EQ(rules->settings.daily_budget_cents, 500);
  EXPECT_TRUE(rules->settings.kill_switch);
  EXPECT_FALSE(rules->settings.origin_lock);
  // 360 sits three arrays deep, as the second element of the schedule, which shows that the array
  // form nests.
  EXPECT_EQ(rules->settings.rhythm->schedule.night_end, 360);

  // Trailing default members may be left off the array.
  auto short_rule = read_as(R"(["r2",null,null,null,null,"ask",{},"deny",null])", read_rule);
  ASSERT_TRUE(short_rule) << short_rule.error().text();
  EXPECT_EQ(short_rule->origin, Origin::rule());
  // Six of seven elements are given; the one left off is `origin_lock`, which defaults to on.
  auto short_settings = read_as(R"([null,null,null,false,1,null])", read_global_settings);
  ASSERT_TRUE(short_settings) << short_settings.error().text();
  EXPECT_TRUE(short_settings->origin_lock);

  // An agent has five members and no defaults, so nothing can be left off its array. Too few
  // elements are reported with the count, one too many as "trailing characters".
  EXPECT_EQ(error_of(R"(["a","n"])", read_agent), "invalid length 2, expected struct Agent with 5 elements");
  EXPECT_EQ(error_of(R"([{"kind":"min2"}])", read_wait_settings),
            "invalid length 1, expected struct WaitSettings with 2 elements");
  EXPECT_EQ(error_of(R"(["a","n","p","h","x","extra"])", read_agent), "trailing characters");
}

// ---- Single-type writers ----------------------------------------------------

TEST(RuleSetJson, SingleTypeWriters) {
  // The writers are checked through the canonical text, so quotes and key order are part of what
  // is compared.
  EXPECT_EQ(canonical_json(mode_serialize(Mode::Ask)), R"("ask")");
  EXPECT_EQ(canonical_json(tier_serialize(Tier::IrreversibleFlagged)), R"("irreversible_flagged")");
  EXPECT_EQ(canonical_json(tier_serialize(Tier::MoneySend)), R"("money_send")");
  EXPECT_EQ(canonical_json(action_kind_serialize(ActionKind::Withdraw)), R"("withdraw")");
  EXPECT_EQ(canonical_json(action_kind_opt_serialize(ActionKind::Secret)), R"("secret")");
  // An absent action is written as null here, while the writer of a whole rule leaves the member
  // out.
  EXPECT_EQ(canonical_json(action_kind_opt_serialize(std::nullopt)), "null");
  EXPECT_EQ(canonical_json(origin_serialize(Origin::rule())), R"({"kind":"rule"})");
  EXPECT_EQ(canonical_json(origin_serialize(Origin::untrusted("web"))), R"({"kind":"untrusted","source":"web"})");
  // The empty source is written, since `sensitive` could not be read back without one.
  EXPECT_EQ(canonical_json(origin_serialize(Origin::sensitive(""))), R"({"kind":"sensitive","source":""})");
  EXPECT_EQ(canonical_json(wait_settings_serialize({WaitChoice::custom_secs(90), OnTimeout::deny()})),
            R"({"on_timeout":{"kind":"deny"},"wait":{"kind":"custom_secs","value":90}})");
  // Minute 0 carries data and must appear as "value":0, while `hour4` carries none and gets no
  // `value` member.
  EXPECT_EQ(canonical_json(wait_settings_serialize(
                {WaitChoice::of(WaitChoiceKind::Hour4), OnTimeout::hold_until_minute_of_day(0)})),
            R"({"on_timeout":{"kind":"hold_until_minute_of_day","value":0},"wait":{"kind":"hour4"}})");

  // Uses one object for both calls below, so the second call also shows what happens when the
  // member is already there.
  Json object = Json::object();
  serialize_kind_field(object, "answer");
  serialize_destinations_field(object, std::nullopt);
  // `kind` was added first, but the canonical text sorts the keys and puts `destinations` ahead of
  // it.
  EXPECT_EQ(canonical_json(object), R"({"destinations":null,"kind":"answer"})");
  serialize_destinations_field(object, std::vector<std::string>{"b", "a"});
  // The list has replaced the null and no second member was added. Its texts stay in the given
  // order, "b" before "a".
  EXPECT_EQ(canonical_json(object), R"({"destinations":["b","a"],"kind":"answer"})");
}

// Every wait choice and time-out writes and reads back to itself.
TEST(RuleSetJson, EveryTaggedValueRoundTrips) {
  std::vector<WaitChoice> choices;
  // Takes the count from the table of names, so a kind added there joins the test without a change
  // to this loop.
  for (std::size_t i = 0; i < kWaitChoiceKindNames.size(); ++i) {
    choices.push_back(WaitChoice::of(static_cast<WaitChoiceKind>(i)));
  }
  // The two kinds that carry data are replaced by values that have some. This relies on
  // `custom_secs` being the last name and `until_minute_of_day` having index 6; a name added at
  // the end or ahead of them needs a change here.
  choices.back() = WaitChoice::custom_secs(90);
  // 1440 is past the end of the day and must survive the round trip all the same.
  choices[6] = WaitChoice::until_minute_of_day(1440);
  for (const auto& choice : choices) {
    // Pairs each of the nine choices with both time-outs, which makes 18 combinations, so a mix-up
    // between the two tagged members would show.
    for (const auto& on_timeout : {OnTimeout::deny(), OnTimeout::hold_until_minute_of_day(7)}) {
      const WaitSettings wait{choice, on_timeout};
      // Reads the written value directly, without a text in between, so this tests the writer and
      // reader alone and not the JSON parser.
      auto back = read_wait_settings(wait_settings_serialize(wait));
      ASSERT_TRUE(back) << canonical_json(wait_settings_serialize(wait)) << ": " << back.error().text();
      EXPECT_EQ(*back, wait);
    }
  }
  // Unlike the wait choices, this list is written by hand, so a new kind of origin has to be added
  // here to be tested.
  for (const auto& origin : {Origin::user(), Origin::rule(), Origin::mandate(), Origin::answer(),
                             Origin::untrusted("a"), Origin::sensitive("b"), Origin::unknown()}) {
    auto back = read_origin(origin_serialize(origin));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, origin);
  }
}

}  // namespace
}  // namespace korva
