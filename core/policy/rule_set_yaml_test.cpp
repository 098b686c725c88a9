/*
 * Checks that rule sets written in YAML read to the same values as their JSON form and that bad
 * input gives an exact error text. Small helpers either read a text and hand back the rule set or
 * reduce the outcome to one string, and two builders put rule lines under a fixed six-line head so
 * that line and column numbers stay predictable. The tests go from whole rule sets to scalars,
 * nulls and error positions, then to document count, aliases and nesting depth. They share only
 * constant text, so they can run in any order.
 */
#include "core/policy/rule_set_yaml.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/policy/rule_set_json.hpp"

namespace korva {
namespace {

// The error text for `text`, or "<read>" when it read.
std::string error_of(std::string_view text) {
  // A text that reads gives the marker "<read>", so tables can compare success and failure with
  // one string comparison.
  auto result = rule_set_deserialize_yaml(text);
  return result ? std::string("<read>") : result.error();
}

// A failed read is recorded as a test failure and an empty rule set is returned in its place. The
// error is taken only when the expectation fails, because the streamed message is not evaluated
// otherwise; an expected that holds a value has no error to ask for.
RuleSet read_ok(std::string_view text) {
  auto result = rule_set_deserialize_yaml(text);
  EXPECT_TRUE(result.has_value()) << result.error() << "\n--- in ---\n" << text;
  return result ? *result : RuleSet{};
}

// The JSON reader's error is an object that gives its message through text(), unlike the YAML
// reader's plain string, so the two helpers cannot share one body.
RuleSet from_json(std::string_view text) {
  auto result = rule_set_from_json_text(text);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result ? *result : RuleSet{};
}

// Six fixed lines, so that a rule's lines start at line 7 and positions in
// the expected texts can be counted by eye:
//   7        - id: r1
//   8          mode: allow
constexpr std::string_view kHead =
    "agents: []\n"
    "settings: {kill_switch: false, interruption_limit_per_day: 3}\n"
    "layers:\n"
    "  - kind: base\n"
    "    name: Home\n"
    "    rules:\n";

std::string with_rules(std::string_view rule_lines) { return std::string(kHead) + std::string(rule_lines); }

// One rule at line 7 with the given further lines (each indented by 8).
std::string with_rule(std::string_view more) {
  return with_rules("      - id: r1\n        mode: allow\n" + std::string(more));
}

// The YAML side is deliberately varied in spelling, while the JSON side below states the plain
// values it has to come to. Settings also stand after the layers and an unknown `version` key
// comes first, so neither key order nor extra keys may matter.
TEST(RuleSetYaml, ReadsEveryMemberAsTheJsonFormDoes) {
  // Block and flow styles, quoted keys, tags, other integer bases, anchors,
  // unknown and merge keys: all of it gives the same rule set as the JSON.
  const RuleSet yaml = read_ok(R"(# the owner's rules
version: 2
agents:
  - {id: claude-code, name: Claude, platform: claude-code, host: laptop, profile: dev}
layers:
  - kind: base
    name: Base
    rules:
      - id: base.read
        action: !read
        mode: allow
      - id: 42
        agent: claude-code
        "service": bank
        'scope': acct/
        action: pay
        mode: allow
        conditions: &limits
          max_amount_per_action: -0x1F4
          max_amount_per_day: +10000
          max_amount_per_week: 0o141520
          destinations: [a@example.com, ""]
          max_count_per_day: 4294967295
          max_attachment_bytes: 0b1010
          working_hours: [540, 1020]
          quiet_hours:
            - 1380
            - 420
          expires_at: -1
          origin_trusted_only: True
          effect_at_most: lasting
        on_exceed: ask
        wait:
          wait: {kind: until_minute_of_day, value: 1439}
          on_timeout: {value: 65535, kind: hold_until_minute_of_day}
        origin: {kind: untrusted, source: "web:example.com"}
  - kind: pack
    name: true
    rules:
      - id: r3
        mode: !never
        conditions: *limits
        wait: {wait: {kind: custom_secs, value: 90}, on_timeout: {kind: deny, value: ~}}
        origin: {kind: sensitive, source: ''}
        <<: {mode: allow}
settings:
  stop_after_consecutive_blocks: 5
  daily_budget_cents: ~
  weekly_budget_cents:
  kill_switch: FALSE
  interruption_limit_per_day: 0x10
  rhythm:
    schedule: {night_start: 1320, night_end: 420}
    day_tiers: [low, money_send]
    night_tiers:
      - never
  origin_lock: false
)");
  // The numbers match by value: -0x1F4 is -500, 0o141520 is 50000, 0b1010 is 10 and 0x10 is 16.
  // The unquoted id 42 and name true become texts, and the tag !read stands for the word read.
  // Both budgets are left out here because `~` and an empty value mean absent. Rule r3 repeats the
  // limits in full, since JSON has no aliases, and its merge key leaves no trace.
  const RuleSet json = from_json(R"({
    "agents": [{"id": "claude-code", "name": "Claude", "platform": "claude-code", "host": "laptop",
                "profile": "dev"}],
    "layers": [
      {"kind": "base", "name": "Base", "rules": [
        {"id": "base.read", "action": "read", "mode": "allow"},
        {"id": "42", "agent": "claude-code", "service": "bank", "scope": "acct/", "action": "pay",
         "mode": "allow",
         "conditions": {"max_amount_per_action": -500, "max_amount_per_day": 10000,
                        "max_amount_per_week": 50000, "destinations": ["a@example.com", ""],
                        "max_count_per_day": 4294967295, "max_attachment_bytes": 10,
                        "working_hours": [540, 1020], "quiet_hours": [1380, 420], "expires_at": -1,
                        "origin_trusted_only": true, "effect_at_most": "lasting"},
         "on_exceed": "ask",
         "wait": {"wait": {"kind": "until_minute_of_day", "value": 1439},
                  "on_timeout": {"kind": "hold_until_minute_of_day", "value": 65535}},
         "origin": {"kind": "untrusted", "source": "web:example.com"}}]},
      {"kind": "pack", "name": "true", "rules": [
        {"id": "r3", "mode": "never",
         "conditions": {"max_amount_per_action": -500, "max_amount_per_day": 10000,
                        "max_amount_per_week": 50000, "destinations": ["a@example.com", ""],
                        "max_count_per_day": 4294967295, "max_attachment_bytes": 10,
                        "working_hours": [540, 1020], "quiet_hours": [1380, 420], "expires_at": -1,
                        "origin_trusted_only": true, "effect_at_most": "lasting"},
         "wait": {"wait": {"kind": "custom_secs", "value": 90}, "on_timeout": {"kind": "deny"}},
         "origin": {"kind": "sensitive", "source": ""}}]}],
    "settings": {"stop_after_consecutive_blocks": 5, "kill_switch": false, "interruption_limit_per_day": 16,
                 "rhythm": {"schedule": {"night_start": 1320, "night_end": 420},
                            "day_tiers": ["low", "money_send"], "night_tiers": ["never"]},
                 "origin_lock": false}})");
  // Comparing the whole rule sets catches a member that is read wrongly without a separate
  // expectation for it.
  EXPECT_EQ(yaml, json);
}

// Leaves out what may be left out and checks the value that takes its place: no value for the
// optional members, but true for origin_lock.
TEST(RuleSetYaml, SmallestRuleSetTakesTheDefaults) {
  const RuleSet rules = read_ok("agents: []\nlayers: []\nsettings:\n  kill_switch: false\n  interruption_limit_per_day: 3\n");
  EXPECT_TRUE(rules.agents.empty());
  EXPECT_TRUE(rules.layers.empty());
  EXPECT_FALSE(rules.settings.rhythm.has_value());
  EXPECT_FALSE(rules.settings.daily_budget_cents.has_value());
  EXPECT_FALSE(rules.settings.stop_after_consecutive_blocks.has_value());
  EXPECT_TRUE(rules.settings.origin_lock);

  // The last key lacks an "e", so it counts as unknown and its `ask` has no effect. The
  // expectation on Deny shows that a typing error is not reported but leaves the default in force.
  const Rule rule = read_ok(with_rules("      - id: r1\n        mode: ask\n        on_exced: ask\n")).layers[0].rules[0];
  EXPECT_EQ(rule.on_exceed, OnExceed::Deny) << "a misspelt key is skipped";
  EXPECT_EQ(rule.origin, Origin::rule());
  EXPECT_EQ(rule.conditions, Conditions{});
}

TEST(RuleSetYaml, ReadsBackWhatTheJsonWriterWrites) {
  // JSON text is YAML too; both of the writer's layouts read back whole.
  const RuleSet rules = from_json(R"({"agents":[{"id":"a","name":"n","platform":"p","host":"h","profile":""}],
    "layers":[{"kind":"environment","name":"Work","rules":[
      {"id":"r1","agent":"","mode":"allow","conditions":{"destinations":[],"quiet_hours":[0,0]},
       "origin":{"kind":"untrusted","source":"null"}},
      {"id":"r2","action":"withdraw","mode":"never","wait":{"wait":{"kind":"until_answered"},
       "on_timeout":{"kind":"hold_until_minute_of_day","value":0}}}]}],
    "settings":{"kill_switch":true,"interruption_limit_per_day":0,"daily_budget_cents":-9223372036854775808,
                "rhythm":{"schedule":{"night_start":0,"night_end":1439},"day_tiers":[],"night_tiers":["low"]}}})");
  // The rule set holds values that are easily lost on the way: an empty agent, an empty
  // destination list, the window [0,0], a source whose text is "null", a timeout value of 0 and
  // the smallest 64-bit integer. Each has to differ from an absent member after reading.
  const Json value = rule_set_to_value(rules);
  // The first layout is the canonical text, the second the indented one. Both start from the same
  // value, so a difference between the two results can only come from layout.
  EXPECT_EQ(read_ok(canonical_json(value)), rules);
  EXPECT_EQ(read_ok(json_pretty(value)), rules);
}

TEST(RuleSetYaml, EmptyValuesAndNullsFollowTheMembersPresence) {
  // An empty value: an empty record or list where one is required, absent
  // where the member is optional. A written-out null is absent only for
  // optional members.
  const Rule plain = read_ok(with_rule("        conditions:\n        agent:\n        service: ~\n        wait:\n"))
                         .layers[0].rules[0];
  // The four keys look alike in the text, yet conditions is a required record and becomes a
  // default one, while agent, service and wait are optional and stay absent, whether empty or
  // written as `~`.
  EXPECT_EQ(plain.conditions, Conditions{});
  EXPECT_FALSE(plain.agent.has_value());
  EXPECT_FALSE(plain.service.has_value());
  EXPECT_FALSE(plain.wait.has_value());

  // Quotes decide here: "" and 'null' are texts, whereas the bare Null is a null and leaves the
  // scope absent.
  const Rule texts = read_ok(with_rule("        agent: \"\"\n        service: 'null'\n        scope: Null\n"))
                         .layers[0].rules[0];
  EXPECT_EQ(texts.agent, "") << "the empty text is not an absent agent";
  EXPECT_EQ(texts.service, "null") << "a quoted null is a text";
  EXPECT_FALSE(texts.scope.has_value());

  // An optional list with nothing after its colon is absent, not empty. Anything that writes an
  // empty list must therefore write the brackets, as the next expectation shows.
  EXPECT_FALSE(read_ok(with_rule("        conditions:\n          destinations:\n")).layers[0].rules[0]
                   .conditions.destinations.has_value());
  EXPECT_EQ(read_ok(with_rule("        conditions:\n          destinations: []\n")).layers[0].rules[0]
                .conditions.destinations,
            std::vector<std::string>{});

  // Here the lists are required, so the missing values after `agents:` and `rules:` read as lists
  // without elements instead of failing.
  const RuleSet lists = read_ok("agents:\nlayers:\n  - kind: base\n    name: B\n    rules:\n"
                                "settings: {kill_switch: false, interruption_limit_per_day: 3}\n");
  EXPECT_TRUE(lists.agents.empty());
  EXPECT_TRUE(lists.layers.at(0).rules.empty());

  // Both members are owned strings because the builders return temporaries that a view would
  // outlive.
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty value has a position too, just after its colon: "settings:" is nine characters long,
  // so the missing field is reported at column 10. An empty record is entered first and then fails
  // on its first missing field. origin_lock shows that a member with a default is not an optional
  // one: it may be left out, but a written null is refused.
  const Case cases[] = {
      {with_rule("        conditions: ~\n"),
       "layers[0].rules[0].conditions: invalid type: unit value, expected struct Conditions at line 9 column 21"},
      {"agents: null\nlayers: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3}\n",
       "agents: invalid type: unit value, expected a sequence at line 1 column 9"},
      {"agents: []\nlayers: []\nsettings:\n", "settings: missing field `kill_switch` at line 3 column 10"},
      {"agents: []\nlayers: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3, origin_lock: ~}\n",
       "settings.origin_lock: invalid type: unit value, expected a boolean at line 3 column 76"},
      {with_rule("        origin:\n"), "layers[0].rules[0].origin: missing field `kind` at line 9 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Runs one u32 member through many spellings, then covers signed numbers, booleans and texts. How
// a scalar looks decides what the error calls it, while the member's type decides whether it is
// accepted.
TEST(RuleSetYaml, ScalarsReadAsTheirMembersTypes) {
  struct Case {
    std::string_view limit;  // the value of interruption_limit_per_day
    std::string expected;    // the read value, or the error's message part
  };
  // The wording separates two kinds of failure. A negative number or another kind of scalar is an
  // invalid type, while a number that is too large is an invalid value: 4294967295 is the last
  // that fits and 4294967296 the first that does not. Twenty nines exceed 64 bits as well and are
  // still reported as an integer with all their digits.
  const Case cases[] = {
      {"0x10", "16"},
      {"0o20", "16"},
      {"0b10000", "16"},
      {"+16", "16"},
      {"4294967295", "4294967295"},
      {"\"16\"", "invalid type: string \"16\", expected u32"},
      {"-1", "invalid type: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"~", "invalid type: unit value, expected u32"},
      {"sixteen", "invalid type: string \"sixteen\", expected u32"},
  };
  for (const Case& c : cases) {
    const std::string text = "agents: []\nlayers: []\nsettings:\n  kill_switch: false\n  interruption_limit_per_day: " +
                             std::string(c.limit) + "\n";
    auto result = rule_set_deserialize_yaml(text);
    // The outcome chooses the comparison. A case that should fail but reads is still caught,
    // because its number is then compared with an error message.
    if (result) {
      EXPECT_EQ(std::to_string(result->settings.interruption_limit_per_day), c.expected) << c.limit;
    } else {
      EXPECT_EQ(result.error(), "settings.interruption_limit_per_day: " + c.expected + " at line 5 column 31")
          << c.limit;
    }
  }

  // Signed members take a minus sign in every base.
  const Conditions c = read_ok(with_rule("        conditions: {expires_at: -0x10, max_amount_per_day: -9223372036854775808}\n"))
                           .layers[0].rules[0].conditions;
  // The sign applies after the base is read: 0x10 is 16, so the member becomes -16.
  EXPECT_EQ(c.expires_at, -16);
  // The digits without their sign are one more than the largest signed 64-bit number, so reading
  // them first as a signed value and negating afterwards would not work.
  EXPECT_EQ(c.max_amount_per_day, std::numeric_limits<std::int64_t>::min());

  // Booleans: the three spellings of each, nothing else.
  for (std::string_view word : {"true", "True", "TRUE", "false", "False", "FALSE"}) {
    // Here kill_switch comes last and inside braces, so the word is ended by a brace instead of a
    // line break.
    EXPECT_EQ(error_of("agents: []\nlayers: []\nsettings: {interruption_limit_per_day: 1, kill_switch: " +
                       std::string(word) + "}\n"),
              "<read>")
        << word;
  }
  // Words such as yes and on, which YAML 1.1 took as booleans, are plain texts here, and neither 1
  // nor a quoted true is converted.
  for (std::string_view word : {"yes", "on", "1", "'true'"}) {
    // The error names what the scalar was resolved to, so the expected text has to follow its
    // look: 1 is an integer, and 'true' loses its quotes and is reported as the string "true".
    const std::string found = word == "1"        ? "integer `1`"
                              : word == "'true'" ? "string \"true\""
                                                 : "string \"" + std::string(word) + "\"";
    EXPECT_EQ(error_of("agents: []\nlayers: []\nsettings:\n  interruption_limit_per_day: 1\n  kill_switch: " +
                       std::string(word) + "\n"),
              "settings.kill_switch: invalid type: " + found + ", expected a boolean at line 5 column 16")
        << word;
  }

  // Text members take any scalar just as written.
  const Agent agent = read_ok("agents:\n  - {id: 42, name: true, platform: ~, host: 1.50, profile: 0x1F}\n"
                              "layers: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3}\n")
                          .agents.at(0);
  // The original spelling has to survive: 1.50 keeps its last zero and 0x1F is not turned into 31.
  EXPECT_EQ(agent.id, "42");
  EXPECT_EQ(agent.name, "true");
  // For a required text member even `~` is a text, in contrast to the optional service above,
  // where it means absent.
  EXPECT_EQ(agent.platform, "~");
  EXPECT_EQ(agent.host, "1.50");
  EXPECT_EQ(agent.profile, "0x1F");
}

TEST(RuleSetYaml, ErrorsNameThePathAndThePosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Several rows fix which of two errors comes first. With id repeated before a bad mode, the
  // repeated id is reported. In [540, x, 1200] the bad element wins over the wrong length. A
  // window that is too long and one that is too short have different messages. The row with the
  // byte 0xFF gives position 8 because that position counts bytes from 0, and "agents: " takes
  // bytes 0 to 7.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# nothing but a comment\n\n", "EOF while parsing a value"},
      {"---", "missing field `agents`"},
      {"- agents\n- layers\n", "invalid type: sequence, expected struct RuleSet"},
      {"version: 2\n", "missing field `agents`"},
      {with_rules("      - id: r1\n        mode: Allow\n"),
       "layers[0].rules[0].mode: unknown variant `Allow`, expected one of `allow`, `ask`, `never` at line 8 column 15"},
      {with_rule("        on_exceed: block\n"),
       "layers[0].rules[0].on_exceed: unknown variant `block`, expected `ask` or `deny` at line 9 column 20"},
      {with_rules("      - id: r1\n        mode: {never: ~}\n"),
       "layers[0].rules[0].mode: invalid type: map, expected a YAML tag starting with '!' at line 8 column 15"},
      {with_rules("      - id: r1\n        mode: [never]\n"),
       "layers[0].rules[0].mode: invalid type: sequence, expected a YAML tag starting with '!' at line 8 column 15"},
      {with_rules("      - id: r1\n        mode: !sometimes\n"),
       "layers[0].rules[0].mode: unknown variant `sometimes`, expected one of `allow`, `ask`, `never` at line 8 column 15"},
      {with_rules("      - id: r1\n        mode: !never now\n"),
       "layers[0].rules[0].mode: invalid type: string \"now\", expected unit at line 8 column 15"},
      {with_rule("        conditions:\n          working_hours: [540, 1020, 1200]\n"),
       "layers[0].rules[0].conditions.working_hours: invalid length 3, expected sequence of 2 elements at line 10 column 26"},
      {with_rule("        conditions:\n          working_hours: [540]\n"),
       "layers[0].rules[0].conditions.working_hours: invalid length 1, expected a tuple of size 2 at line 10 column 26"},
      {with_rule("        conditions:\n          quiet_hours: [540, x, 1200]\n"),
       "layers[0].rules[0].conditions.quiet_hours[1]: invalid type: string \"x\", expected u16 at line 10 column 30"},
      {with_rules("      - id: r1\n        mode: allow\n      - id: r2\n        action: read\n"),
       "layers[0].rules[1]: missing field `mode` at line 9 column 9"},
      {with_rules("      - id: r1\n        mode: allow\n        mode: allow\n"),
       "layers[0].rules[0]: duplicate field `mode` at line 7 column 9"},
      {with_rules("      - id: r1\n        mode: allow\n        id: r1\n        mode: Allow\n"),
       "layers[0].rules[0]: duplicate field `id` at line 7 column 9"},
      {with_rule("        conditions: {max_count_per_day: -1}\n"),
       "layers[0].rules[0].conditions.max_count_per_day: invalid type: integer `-1`, expected u32 at line 9 column 41"},
      {with_rule("        origin: {kind: user, source: web}\n"),
       "layers[0].rules[0].origin.source: invalid type: string \"web\", expected unit variant Origin::User at line 9 column 38"},
      {with_rule("        origin: {kind: untrusted}\n"),
       "layers[0].rules[0].origin: missing field `source` at line 9 column 17"},
      {with_rule("        origin: [untrusted, web]\n"),
       "layers[0].rules[0].origin: invalid type: sequence, expected adjacently tagged enum Origin at line 9 column 17"},
      {with_rule("        wait: {wait: {kind: custom_secs}, on_timeout: {kind: deny}}\n"),
       "layers[0].rules[0].wait.wait: missing field `value` at line 9 column 22"},
      {with_rules("      - [r1, ~, ~, ~, ~, allow]\n"),
       "layers[0].rules[0]: invalid type: sequence, expected struct Rule at line 7 column 9"},
      {"agents: []\nlayers: []\nsettings:\n  kill_switch: false\n  interruption_limit_per_day: 1\n  rhythm:\n"
       "    schedule: {night_start: 70000, night_end: 0}\n    day_tiers: []\n    night_tiers: []\n",
       "settings.rhythm.schedule.night_start: invalid value: integer `70000`, expected u16 at line 7 column 29"},
      // A syntax error gives the parser's own words and positions.
      {"agents: [\n", "did not find expected node content at line 2 column 1, while parsing a flow node at line 2 column 1"},
      {"agents: \"open\n", "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 9"},
      {"agents: \xff\n", "invalid leading UTF-8 octet at position 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RuleSetYaml, AnEmptyViewWithoutAPointerIsTheEmptyText) {
  // An absent request member reads as a view with no pointer at all.
  EXPECT_EQ(error_of(std::string_view()), "EOF while parsing a value");
  // This view has a pointer but no length, so the "x" behind it must not be read as part of the
  // text.
  EXPECT_EQ(error_of(std::string_view("x", 0)), "EOF while parsing a value");
}

TEST(RuleSetYaml, OnlyOneDocument) {
  // Ends with a line break and is valid by itself, so whatever is appended or put in front is the
  // only cause of a changed result.
  const std::string good = with_rule("");
  // The second document would fail by itself for want of layers, yet the message is about there
  // being two documents, with no path or position.
  EXPECT_EQ(error_of(good + "---\nagents: []\n"),
            "deserializing from YAML containing more than one document is not supported");
  // The first document is judged first: its own error wins.
  EXPECT_EQ(error_of("agents: []\n---\n" + good), "missing field `layers`");
  // An explicit start and end of one document is still one document.
  EXPECT_EQ(error_of("---\n" + good + "...\n"), "<read>");
}

TEST(RuleSetYaml, AnchorsAndAliases) {
  // An alias reads as a copy of its anchor's node, also across records.
  const RuleSet rules = read_ok(R"(settings: &s {kill_switch: false, interruption_limit_per_day: 3}
agents: []
layers:
  - kind: base
    name: &name Home
    rules:
      - &rule {id: r1, action: read, mode: allow, conditions: {destinations: [*name, *name]}}
      - *rule
)");
  // Stops the test here if the count is wrong, because the next line indexes the second rule.
  ASSERT_EQ(rules.layers[0].rules.size(), 2u);
  // The second rule is only an alias, so equality shows that the whole record was read again,
  // including the two aliases nested in its destinations.
  EXPECT_EQ(rules.layers[0].rules[0], rules.layers[0].rules[1]);
  EXPECT_EQ(rules.layers[0].rules[0].conditions.destinations, (std::vector<std::string>{"Home", "Home"}));

  // An alias without an anchor is blamed on the member that uses it, at the position of the alias
  // itself.
  EXPECT_EQ(error_of("agents: *missing\n"), "agents: unknown anchor at line 1 column 9");
  EXPECT_EQ(error_of("agents: &a [*a]\n"), "agents[0]: unknown anchor at line 1 column 13")
      << "a node cannot hold an alias to itself";

  // Every alias followed counts; a document that makes its aliases expand
  // far beyond its own size is refused whatever it would read as.
  std::string bomb = "d: &d [x]\nr: &r {id: r, mode: allow, conditions: {destinations: *d}}\nrs: &rs [*r";
  // Together with the alias written before the loop this gives 300 rules in the list. The layer
  // loop below does the same with 300 layers, so a text of a few kilobytes would read as 300 times
  // 300, or 90000, rules, each with a further alias inside.
  for (int i = 1; i < 300; ++i) bomb += ", *r";
  bomb += "]\nl: &l {kind: base, name: n, rules: *rs}\nlayers: [*l";
  for (int i = 1; i < 300; ++i) bomb += ", *l";
  bomb += "]\nagents: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3}\n";
  const std::string error = error_of(bomb);
  // Searches for the message alone, so the test does not depend on the exact path and column at
  // which the limit is reached.
  EXPECT_NE(error.find(": repetition limit exceeded at line "), std::string::npos) << error;

  // Many aliases of one long text copy it just as much.
  std::string copies = "s: &s " + std::string(100000, 'x') +
                       "\nlayers: [{kind: base, name: n, rules: [{id: r, mode: allow, conditions: {destinations: [*s";
  for (int i = 1; i < 2000; ++i) copies += ", *s";
  copies += "]}}]}]\nagents: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3}\n";
  EXPECT_NE(error_of(copies).find(": repetition limit exceeded at line 2 column "), std::string::npos);
}

TEST(RuleSetYaml, NestingIsLimitedTo128Levels) {
  // The document's mapping is the first level, the unknown key's mapping the
  // second.
  auto nested = [](int sequences) {
    // Builds n opening brackets followed by n closing ones, which puts n sequences inside two
    // mappings. The key x is unknown to the rule set, so this also checks that skipped values
    // count towards the depth.
    return "agents: []\nlayers: []\nsettings: {kill_switch: false, interruption_limit_per_day: 3}\nx: {a: " +
           std::string(sequences, '[') + std::string(sequences, ']') + "}\n";
  };
  // 126 sequences and the two mappings make exactly 128 levels, the deepest text that still reads;
  // one more sequence makes 129.
  EXPECT_EQ(error_of(nested(126)), "<read>");
  const std::string error = error_of(nested(127));
  // The path is long, with one [0] for each sequence entered on the way, so only its start and its
  // end are compared.
  EXPECT_TRUE(error.starts_with("x.a[0][0]")) << error;
  // The seven characters of "x: {a: " put the first bracket at column 8, so the 127th, the one
  // that goes too deep, is at column 134.
  EXPECT_TRUE(error.ends_with("[0]: recursion limit exceeded at line 4 column 134")) << error;
  // Far deeper text stops at the limit instead of exhausting anything.
  EXPECT_NE(error_of(nested(100000)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace korva
