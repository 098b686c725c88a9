// Service tests of the person's rule changes: whole rule sets as JSON and
// YAML, the one-switch form, the practice question, saved answers, spaces
// and promotion between environments, each against the real service and
// the signed rules it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/approvals.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/rule_set.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rule_set_yaml.hpp"
#include "core/policy/rule_set_yaml_write.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::default_rule_rows;
using korva::testing::HttpReply;
using korva::testing::member_text;
using korva::testing::rule_set_from_rows;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestAgent;
using korva::testing::test_owner_key;
using korva::testing::write_agents;
using korva::testing::write_owner_key;
using korva::testing::write_signed_rules;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

std::string hook_body(std::string_view tool, std::string_view input_json) {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":"toolu_01"})";
}

Rule make_rule(std::string id, ActionKind action, Mode mode) {
  Rule rule;
  rule.id = std::move(id);
  rule.action = action;
  rule.mode = mode;
  return rule;
}

Layer make_layer(LayerKind kind, std::string name, std::vector<Rule> rules = {}) {
  return Layer{kind, std::move(name), std::move(rules)};
}

// The default rules without base.send, so the one-switch form has to add it.
RuleSet rules_without_send() {
  std::vector<RuleRow> rows;
  for (const RuleRow& row : default_rule_rows()) {
    if (row.id != "base.send") rows.push_back(row);
  }
  return rule_set_from_rows(rows);
}

class RulesServiceTest : public ::testing::Test {
 protected:
  RulesServiceTest() : key_(test_owner_key()) {
    write_owner_key(home_.path(), key_);
    const std::vector<TestAgent> agents = {{"claude-code", kClaudeToken}};
    write_agents(home_.path(), agents);
  }

  void start(RuleSet rules) {
    version_ = write_signed_rules(home_.path(), key_, std::move(rules));
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply post(std::string_view target, const std::string& body) {
    return service_->post(target, body, service_->owner_token());
  }
  HttpReply get(std::string_view target) { return service_->get(target, service_->owner_token()); }

  // The rules stored in rules.signed.json, checked against their signature.
  RuleSetPayload stored() {
    auto doc = read_signed_rules_file(home_.path());
    EXPECT_TRUE(doc.has_value());
    if (!doc) return {};
    auto payload = check_signed_rules(*doc);
    EXPECT_TRUE(payload.has_value());
    return payload ? *payload : RuleSetPayload{};
  }

  std::string saved_reply(std::uint64_t version) {
    return R"({"ok":true,"version":)" + std::to_string(version) + "}";
  }

  static std::vector<std::string> ids_of(const Layer& layer) {
    std::vector<std::string> ids;
    for (const Rule& rule : layer.rules) ids.push_back(rule.id);
    return ids;
  }

  TempDir home_;
  OwnerKey key_;
  std::uint64_t version_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(RulesServiceTest, OneSwitchAddsTheBaseRuleThenChangesOnlyItsMode) {
  start(rules_without_send());
  HttpReply reply = post("/v1/rules/simple", R"({"action":"send","mode":"ask"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, saved_reply(version_ + 1));
  RuleSet after = stored().rules;
  ASSERT_EQ(after.layers.size(), 1u);
  EXPECT_EQ(ids_of(after.layers[0]), (std::vector<std::string>{"base.read", "base.write", "base.withdraw", "base.send"}));
  Rule expected = make_rule("base.send", ActionKind::Send, Mode::Ask);
  EXPECT_EQ(after.layers[0].rules.back(), expected);

  reply = post("/v1/rules/simple", R"({"action":"send","mode":"never"})");
  EXPECT_EQ(reply.body, saved_reply(version_ + 2));
  RuleSet again = stored().rules;
  expected.mode = Mode::Never;
  RuleSet want = after;
  want.layers[0].rules.back() = expected;
  EXPECT_EQ(again, want);

  // Bodies that do not read change nothing.
  for (const std::string body : {R"({"action":"send"})", R"({"mode":"ask"})", R"({"action":"fly","mode":"ask"})",
                                 R"({"action":"send","mode":"sometimes"})", "[1]", "not json"}) {
    reply = post("/v1/rules/simple", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, body == "not json" ? R"({"error":"bad_body"})" : R"({"error":"bad_request"})") << body;
  }
  EXPECT_EQ(stored().version, version_ + 2);
}

TEST_F(RulesServiceTest, OneSwitchWithoutABaseLayerNamesTheMissingLayer) {
  RuleSet rules;
  rules.layers.push_back(make_layer(LayerKind::Space, "Family", {make_rule("family.read", ActionKind::Read, Mode::Ask)}));
  start(rules);
  const HttpReply reply = post("/v1/rules/simple", R"({"action":"send","mode":"ask"})");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"j({"detail":"UnknownLayer(\"base\")","error":"unknown_layer"})j");
  EXPECT_EQ(stored().version, version_);
}

TEST_F(RulesServiceTest, WholeRuleSetsAsJsonAndYaml) {
  start(rule_set_from_rows(default_rule_rows()));
  RuleSet next = rule_set_from_rows(default_rule_rows());
  next.layers[0].rules.push_back(make_rule("base.delete", ActionKind::Delete, Mode::Ask));

  Json body = Json::object();
  body.set("rules", rule_set_to_value(next));
  HttpReply reply = post("/v1/rules", canonical_json(body));
  EXPECT_EQ(reply.body, saved_reply(version_ + 1));
  EXPECT_EQ(stored().rules, next);

  next.layers[0].rules.pop_back();
  Json yaml = Json::object();
  yaml.set("yaml", rule_set_serialize_yaml(next));
  reply = post("/v1/rules/yaml", canonical_json(yaml));
  EXPECT_EQ(reply.body, saved_reply(version_ + 2));
  EXPECT_EQ(stored().rules, next);

  // Bodies that do not read as rule sets.
  for (const std::string bad : {R"({"rules":"base: allow"})", R"({"rules":null})", "{}", R"({"rules":{"layers":1}})",
                                "not json"}) {
    reply = post("/v1/rules", bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, bad == "not json" ? R"({"error":"bad_body"})" : R"({"error":"invalid"})") << bad;
  }

  // YAML that does not read is answered with the reader's own text.
  const std::string two_documents = rule_set_serialize_yaml(next) + "\n---\n" + rule_set_serialize_yaml(next);
  for (const std::string& text : {std::string(), two_documents, std::string("layers: 5\n")}) {
    auto read = rule_set_deserialize_yaml(text);
    ASSERT_FALSE(read.has_value()) << text;
    Json expected = Json::object();
    expected.set("error", "invalid");
    expected.set("detail", RulesSaveError::invalid(read.error()).text());
    Json request = Json::object();
    request.set("yaml", text);
    reply = post("/v1/rules/yaml", canonical_json(request));
    EXPECT_EQ(reply.status, 422) << text;
    EXPECT_EQ(reply.body, canonical_json(expected)) << text;
  }
  // An absent text is the empty text.
  EXPECT_EQ(post("/v1/rules/yaml", "{}").status, 422) << service_->err_text();
  EXPECT_EQ(stored().version, version_ + 2);
}

TEST_F(RulesServiceTest, AWideningAgentLayerIsRefusedWithItsLayerRuleAndAction) {
  start(rule_set_from_rows(default_rule_rows()));
  RuleSet wider = rule_set_from_rows(default_rule_rows());
  wider.layers.push_back(
      make_layer(LayerKind::Agent, "claude-code", {make_rule("agent.withdraw", ActionKind::Withdraw, Mode::Allow)}));
  Json body = Json::object();
  body.set("rules", rule_set_to_value(wider));
  const HttpReply reply = post("/v1/rules", canonical_json(body));
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"action":"withdraw","error":"widens","layer":"claude-code","rule":"agent.withdraw"})");
  EXPECT_EQ(stored().version, version_);
}

TEST_F(RulesServiceTest, SavingWithoutTheOwnerKeyIsRefused) {
  start(rule_set_from_rows(default_rule_rows()));
  std::filesystem::remove(home_ / "owner.key");
  ASSERT_EQ(post("/v1/reload", "").status, 200);
  const HttpReply reply = post("/v1/rules/simple", R"({"action":"send","mode":"never"})");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"detail":"NoKey","error":"no_key"})");
  EXPECT_EQ(stored().version, version_);
}

TEST_F(RulesServiceTest, ThePracticeQuestionIsAnAskOfTheDemoAgent) {
  start(rule_set_from_rows(default_rule_rows()));
  HttpReply reply = post("/v1/demo", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto parsed = parse_json(reply.body);
  ASSERT_TRUE(parsed);
  const std::string ask_id(json_str_ref(*parsed, "ask_id"));
  EXPECT_FALSE(ask_id.empty());
  EXPECT_EQ(reply.body, R"({"ask_id":")" + ask_id + R"(","ok":true})");

  auto list = parse_json(get("/v1/asks").body);
  ASSERT_TRUE(list);
  const Json* asks = list->find("asks");
  ASSERT_TRUE(asks && asks->is_array());
  ASSERT_EQ(asks->size(), 1u);
  EXPECT_EQ(json_str_ref(asks->as_array()[0], "id"), ask_id);
  EXPECT_EQ(json_str_ref(asks->as_array()[0], "agent"), "demo");

  // Stopped, the decision denies without asking.
  testing::write_file(home_ / "killed.flag", "");
  ASSERT_EQ(post("/v1/reload", "").status, 200);
  reply = post("/v1/demo", "");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"the practice question could not be started"})");
}

TEST_F(RulesServiceTest, RuleRoutesNeedVerifiedRules) {
  start(rule_set_from_rows(default_rule_rows()));
  testing::write_file(home_ / "rules.signed.json", "{}");
  ASSERT_NE(post("/v1/reload", "").body.find(R"("ok":false)"), std::string::npos);
  for (const std::string path : {"/v1/rules", "/v1/rules/yaml", "/v1/rules/simple", "/v1/demo", "/v1/answers/undo",
                                 "/v1/answers/remove", "/v1/spaces", "/v1/promote"}) {
    const HttpReply reply = post(path, R"({"action":"send","mode":"ask"})");
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(reply.body, R"({"error":"rules_not_verified"})") << path;
  }
  for (const std::string path : {"/v1/answers", "/v1/spaces", "/v1/promote/diff?from=a&to=b", "/v1/rules",
                                 "/v1/activity"}) {
    const HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(reply.body, R"({"error":"rules_not_verified"})") << path;
  }
}

// ---- Saved answers -----------------------------------------------------------

class SavedAnswersServiceTest : public RulesServiceTest {
 protected:
  // A saved answer written to asks.db before the service starts.
  void store_answer(const std::string& id, std::int64_t undoable_until) {
    auto store = open_asks_db(home_ / "asks.db");
    ASSERT_TRUE(store.has_value());
    Approval approval;
    approval.id = id;
    approval.kind = ApprovalKind::Answer;
    approval.agent_id = "claude-code";
    approval.action = ActionKind::Write;
    approval.service = "files";
    ASSERT_TRUE(upsert_answer_rule(*store, AnswerRule{approval, undoable_until - 86400, undoable_until, false}));
  }

  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    auto parsed = parse_json(get("/v1/answers").body);
    EXPECT_TRUE(parsed);
    if (!parsed) return ids;
    for (const Json& item : parsed->find("answers")->as_array()) ids.emplace_back(json_str_ref(item, "id"));
    return ids;
  }

  // The saved answers as asks.db holds them, read after the service ended.
  std::map<std::string, AnswerRule, std::less<>> stored_answers() {
    service_->kill();
    auto store = open_asks_db(home_ / "asks.db");
    EXPECT_TRUE(store.has_value());
    return store ? store->answers : std::map<std::string, AnswerRule, std::less<>>{};
  }

  std::vector<std::string> config_events() {
    std::vector<std::string> events;
    for (const Json& body : testing::ledger_bodies(home_.path(), "config-change")) {
      // Other owner routes record their own events here too.
      if (member_text(body, "event").starts_with("answer-")) {
        events.push_back(member_text(body, "event") + " " + member_text(body, "id"));
      }
    }
    return events;
  }
};

TEST_F(SavedAnswersServiceTest, AnAlwaysAnswerCanBeUndone) {
  start(rule_set_from_rows(default_rule_rows()));
  HttpReply reply = service_->post(
      "/v1/hook/pre", hook_body("Write", R"({"file_path":"/home/ann/proj/notes.txt","content":"x"})"), kClaudeToken);
  auto decision = parse_json(reply.body);
  ASSERT_TRUE(decision && json_str_ref(*decision, "outcome") == "ask") << reply.body;
  const std::string ask_id(json_str_ref(*decision, "ask_id"));
  reply = post("/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":true,"always":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;

  const std::vector<std::string> saved = listed();
  ASSERT_EQ(saved.size(), 1u);
  reply = post("/v1/answers/undo", R"({"id":")" + saved[0] + R"("})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(config_events(), (std::vector<std::string>{"answer-undone " + saved[0]}));

  const auto answers = stored_answers();
  ASSERT_TRUE(answers.contains(saved[0]));
  EXPECT_TRUE(answers.at(saved[0]).revoked);
}

TEST_F(SavedAnswersServiceTest, AnExpiredAnswerCannotBeUndoneButCanBeRemoved) {
  store_answer("ans-old", 1'000'000'000);
  start(rule_set_from_rows(default_rule_rows()));
  EXPECT_EQ(listed(), (std::vector<std::string>{"ans-old"}));

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/answers/undo", R"({"id":"ans-old"})", 409, R"({"error":"UndoExpired"})"},
           {"/v1/answers/undo", "{}", 409, R"({"error":"UnknownAnswerRule"})"},
           {"/v1/answers/remove", "{}", 409, R"({"error":"UnknownAnswerRule"})"},
           {"/v1/answers/undo", R"({"id":7})", 409, R"({"error":"UnknownAnswerRule"})"},
           {"/v1/answers/remove", R"({"id":"ans-missing"})", 409, R"({"error":"UnknownAnswerRule"})"},
           {"/v1/answers/remove", R"({"id":"ans-old"})", 200, R"({"ok":true})"},
       }) {
    const HttpReply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.path << " " << c.body;
  }
  EXPECT_TRUE(listed().empty());
  // Only what happened is recorded.
  EXPECT_EQ(config_events(), (std::vector<std::string>{"answer-removed ans-old"}));
  EXPECT_TRUE(stored_answers().at("ans-old").revoked);
}

// ---- Spaces and environments -------------------------------------------------

TEST_F(RulesServiceTest, ANewSpaceIsStoredTrimmedAndOnlyOnce) {
  RuleSet rules = rule_set_from_rows(default_rule_rows());
  rules.layers.push_back(make_layer(LayerKind::Environment, "Work"));
  start(rules);

  HttpReply reply = post("/v1/spaces", R"({"name":" \t Family \n"})");
  EXPECT_EQ(reply.body, saved_reply(version_ + 1));
  // An environment of the same name does not stand in the way of a space.
  reply = post("/v1/spaces", R"({"name":"Work"})");
  EXPECT_EQ(reply.body, saved_reply(version_ + 2));

  for (const std::string body : {R"({"name":"Family"})", R"({"name":"  Family"})", R"({"name":"   "})", "{}",
                                 R"({"name":5})"}) {
    reply = post("/v1/spaces", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.body, R"j({"detail":"Invalid(\"space name\")","error":"invalid"})j") << body;
  }

  RuleSet expected = rules;
  expected.layers.push_back(make_layer(LayerKind::Space, "Family"));
  expected.layers.push_back(make_layer(LayerKind::Space, "Work"));
  EXPECT_EQ(stored().rules, expected);
  auto spaces = parse_json(get("/v1/spaces").body);
  ASSERT_TRUE(spaces);
  EXPECT_EQ(canonical_json(*spaces->find("spaces")), R"([{"name":"Family"},{"name":"Work"}])");
}

RuleSet environments() {
  RuleSet rules = rule_set_from_rows(default_rule_rows());
  rules.layers.push_back(make_layer(LayerKind::Environment, "staging",
                                    {make_rule("staging.mail", ActionKind::Send, Mode::Ask),
                                     make_rule("stagingstaging.x", ActionKind::Write, Mode::Ask),
                                     make_rule("..y", ActionKind::Read, Mode::Never)}));
  rules.layers.push_back(
      make_layer(LayerKind::Environment, "prod", {make_rule("prod.old", ActionKind::Delete, Mode::Never)}));
  return rules;
}

TEST_F(RulesServiceTest, PromoteReplacesTheTargetRulesWithRenamedCopies) {
  const RuleSet rules = environments();
  start(rules);
  HttpReply reply = post("/v1/promote", R"({"from":"staging","to":"prod"})");
  EXPECT_EQ(reply.body, saved_reply(version_ + 1));

  RuleSet expected = rules;
  expected.layers[2].rules = {make_rule("prod.mail", ActionKind::Send, Mode::Ask),
                              make_rule("prod.x", ActionKind::Write, Mode::Ask),
                              make_rule("prod.y", ActionKind::Read, Mode::Never)};
  EXPECT_EQ(stored().rules, expected);
  const std::vector<Json> changes = testing::ledger_bodies(home_.path(), "rule-change");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(canonical_json(changes.back()),
            R"({"event":"promote","from":"staging","to":"prod","version":)" + std::to_string(version_ + 1) + "}");

  // A missing environment on either side saves nothing.
  const std::size_t entries = changes.size();
  for (const auto& [body, missing] : std::vector<std::pair<std::string, std::string>>{
           {R"({"from":"staging","to":"nowhere"})", "nowhere"},
           {R"({"from":"nowhere","to":"prod"})", "nowhere"},
           {R"({"from":"Base","to":"prod"})", "Base"},
           {R"({"to":"prod"})", ""},
       }) {
    reply = post("/v1/promote", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.body, R"j({"detail":"UnknownLayer(\")j" + missing + R"j(\")","error":"unknown_layer"})j") << body;
  }
  EXPECT_EQ(stored().version, version_ + 1);
  EXPECT_EQ(testing::ledger_bodies(home_.path(), "rule-change").size(), entries);
}

TEST_F(RulesServiceTest, DiffListsAddedChangedAndRemovedRules) {
  RuleSet rules = rule_set_from_rows(default_rule_rows());
  Rule limited = make_rule("staging.pay", ActionKind::Pay, Mode::Ask);
  limited.conditions.max_amount_per_day = 5000;
  Rule scoped = make_rule("staging.read", ActionKind::Read, Mode::Ask);
  scoped.scope = "/home/ann";
  Rule any_action = make_rule("staging.any", ActionKind::Read, Mode::Ask);
  any_action.action.reset();
  rules.layers.push_back(make_layer(LayerKind::Environment, "staging",
                                    {make_rule("staging.mail", ActionKind::Send, Mode::Ask), limited, scoped,
                                     make_rule("staging.same", ActionKind::Write, Mode::Never), any_action}));
  Rule prod_pay = make_rule("prod.pay", ActionKind::Pay, Mode::Never);
  rules.layers.push_back(make_layer(LayerKind::Environment, "prod",
                                    {make_rule("prod.old", ActionKind::Delete, Mode::Never), prod_pay,
                                     make_rule("prod.read", ActionKind::Read, Mode::Ask),
                                     make_rule("prod.same", ActionKind::Write, Mode::Never),
                                     make_rule("pay", ActionKind::Pay, Mode::Ask)}));
  // The same rules as staging under the names of another environment.
  std::vector<Rule> copies = rules.layers[1].rules;
  for (Rule& rule : copies) rule.id = "copy" + rule.id.substr(std::string("staging").size());
  rules.layers.push_back(make_layer(LayerKind::Environment, "copy", copies));
  rules.layers.push_back(make_layer(LayerKind::Environment, "a%20b"));
  start(rules);

  HttpReply reply = get("/v1/promote/diff?from=staging&to=prod");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"from":"staging","items":[)"
            R"({"action":"send","change":"added","mode":"ask","rule":"mail"},)"
            R"({"action":"pay","change":"changed","from":"never","from_limit":null,"rule":"pay","to":"ask","to_limit":5000},)"
            R"({"action":"read","change":"changed","from":"ask","from_limit":null,"rule":"read","to":"ask","to_limit":null},)"
            R"({"action":null,"change":"added","mode":"ask","rule":"any"},)"
            R"({"action":"delete","change":"removed","rule":"old"}],"to":"prod"})");

  // Identical rules under different names differ in nothing.
  reply = get("/v1/promote/diff?to=copy&from=staging");
  EXPECT_EQ(reply.body, R"({"from":"staging","items":[],"to":"copy"})");
  // The query is not decoded: the name is looked for as it was written.
  reply = get("/v1/promote/diff?from=a%20b&to=a%20b");
  EXPECT_EQ(reply.body, R"({"from":"a%20b","items":[],"to":"a%20b"})");
  for (const std::string target : {"/v1/promote/diff?from=a+b&to=a+b", "/v1/promote/diff?from=staging",
                                   "/v1/promote/diff", "/v1/promote/diff?from=Base&to=prod"}) {
    reply = get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, R"({"error":"unknown_layer"})") << target;
  }
}

}  // namespace
}  // namespace korva
