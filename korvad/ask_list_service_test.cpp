// Service tests of the open-ask list: asks raised by real hook calls, listed
// with their wait texts in id order, gone once answered, and the person's
// first key of a two-person action.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::default_rule_rows;
using korva::testing::HttpReply;
using korva::testing::rule_set_from_rows;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestAgent;
using korva::testing::test_owner_key;
using korva::testing::write_agents;
using korva::testing::write_owner_key;
using korva::testing::write_signed_rules;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

constexpr std::string_view kWriteWaitText = "Answer within 1 hour; after that Korva keeps it until 07:30, then says No.";
constexpr std::string_view kSendWaitText = "Answer within 2 hours, then Korva says No.";
constexpr std::string_view kUntilAnsweredText = "It waits until you answer. Nothing runs before then.";

std::string hook_body(std::string_view tool, std::string_view input_json) {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":"toolu_01"})";
}

std::string write_call(std::string_view name) {
  return hook_body("Write", R"({"file_path":"/home/ann/proj/)" + std::string(name) + R"(","content":"x"})");
}

const std::string kSendCall = hook_body("mcp__mail__send_email", R"({"to":"carol@example.com","body":"hi"})");

class AskListServiceTest : public ::testing::Test {
 protected:
  AskListServiceTest() : key_(test_owner_key()) {
    write_owner_key(home_.path(), key_);
    // Writes wait an hour and are then kept until 07:30; sends wait two
    // hours, so the list shows the rule's own wait for each.
    RuleSet rules = rule_set_from_rows(default_rule_rows());
    for (Rule& rule : rules.layers.at(0).rules) {
      if (rule.id == "base.write") {
        rule.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::hold_until_minute_of_day(450)};
      }
      if (rule.id == "base.send") rule.wait = WaitSettings{WaitChoice::custom_secs(7200), OnTimeout::deny()};
    }
    write_signed_rules(home_.path(), key_, std::move(rules));
    const std::vector<TestAgent> agents = {{"claude-code", kClaudeToken}};
    write_agents(home_.path(), agents);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // The ask id the agent's call raised.
  std::string raise(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed && json_str_ref(*parsed, "outcome") == "ask") << reply.body;
    return parsed ? std::string(json_str_ref(*parsed, "ask_id")) : std::string();
  }

  HttpReply answer(std::string_view id, bool yes) {
    return service_->post("/v1/asks/answer",
                          R"({"id":")" + std::string(id) + R"(","yes":)" + (yes ? "true" : "false") + "}",
                          service_->owner_token());
  }

  // The items of the list, after checking the reply is written with its
  // keys in byte order.
  std::vector<Json> list() {
    const HttpReply reply = service_->get("/v1/asks", service_->owner_token());
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    if (!parsed) return {};
    EXPECT_EQ(canonical_json(*parsed), reply.body);
    const Json* asks = parsed->find("asks");
    EXPECT_TRUE(asks && asks->is_array()) << reply.body;
    return asks && asks->is_array() ? asks->as_array() : std::vector<Json>{};
  }

  static std::vector<std::string> ids_of(const std::vector<Json>& items) {
    std::vector<std::string> ids;
    for (const Json& item : items) ids.emplace_back(json_str_ref(item, "id"));
    return ids;
  }

  std::vector<LogEntry> ledger_entries(std::string_view kind) { return testing::ledger_entries(home_.path(), kind); }

  TempDir home_;
  OwnerKey key_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(AskListServiceTest, OpenAsksAreListedInIdOrderWithTheirWaitTexts) {
  start();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(raise(write_call("f" + std::to_string(i) + ".txt")), "A" + std::to_string(i));
  EXPECT_EQ(raise(kSendCall), "A11");
  // An allowed read raises nothing.
  EXPECT_EQ(service_->post("/v1/hook/pre", hook_body("Read", R"({"file_path":"/home/ann/proj/a"})"), kClaudeToken)
                .status,
            200);

  const std::vector<Json> items = list();
  EXPECT_EQ(ids_of(items),
            (std::vector<std::string>{"A1", "A10", "A11", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"}));
  for (const Json& item : items) {
    const bool send = json_str_ref(item, "id") == "A11";
    EXPECT_EQ(json_str_ref(item, "status"), "waiting");
    EXPECT_EQ(json_str_ref(item, "agent"), "claude-code");
    EXPECT_EQ(json_str_ref(item, "action"), send ? "send" : "write");
    EXPECT_EQ(json_str_ref(item, "wait_text"), send ? kSendWaitText : kWriteWaitText);
    EXPECT_EQ(json_str_ref(*item.find("shown"), "tool"), send ? "mcp__mail__send_email" : "Write");
    // No second-key settings: nothing needs a second key.
    ASSERT_NE(item.find("second_key"), nullptr);
    EXPECT_TRUE(item.find("second_key")->is_null());
  }
  EXPECT_EQ(canonical_json(*items.at(0).find("wait")),
            R"({"on_timeout":{"kind":"hold_until_minute_of_day","value":450},"wait":{"kind":"hour1"}})");
}

// A payment or a message says what goes where in words, from the call's
// own amount, currency, payee, recipient and subject; other actions have
// no words of their own, since their command or target says it.
TEST_F(AskListServiceTest, MoneyAndMessageAsksSayWhatGoesWhere) {
  std::vector<korva::testing::RuleRow> rows = default_rule_rows();
  rows.push_back({"base.pay", ActionKind::Pay, Mode::Ask});
  write_signed_rules(home_.path(), key_, rule_set_from_rows(rows));
  start();
  struct Case {
    std::string body;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {hook_body("mcp__wallet__transfer",
                 R"({"to":"RO49AAAA1B31007593840000","amount":249.99,"currency":"EUR","memo":"rent"})"),
       "pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000"},
      {hook_body("mcp__stripe__create_transfer",
                 R"({"amount_cents":5000,"currency":"usd","destination":"acct_1N2x"})"),
       "pay 50.00 USD to acct_1N2x"},
      // An amount that cannot be read is said to be so, never left out.
      {hook_body("mcp__wallet__transfer", R"({"to":"RO49AAAA1B31007593840000","amount":"lots"})"),
       "pay an amount Korva cannot read to RO49 AAAA 1B31 0075 9384 0000"},
      {hook_body("mcp__gmail__send_email",
                 R"({"to":"carol@example.com","subject":"Q3 numbers\nfinal","body":"see attached"})"),
       "send an email to carol@example.com, subject \u201cQ3 numbers final\u201d"},
      {write_call("plain.txt"), ""},
  };
  for (const Case& c : cases) raise(c.body);
  std::vector<Json> items = list();
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "A" + std::to_string(i + 1);
    const auto item = std::find_if(items.begin(), items.end(), [&](const Json& j) { return json_str_ref(j, "id") == id; });
    ASSERT_NE(item, items.end()) << id;
    EXPECT_EQ(json_str_ref(*item, "summary"), cases[i].summary) << id;
  }

  // The words are kept with the ask: a restarted service lists them again.
  service_.reset();
  start();
  items = list();
  const auto first = std::find_if(items.begin(), items.end(), [](const Json& j) { return json_str_ref(j, "id") == "A1"; });
  ASSERT_NE(first, items.end());
  EXPECT_EQ(json_str_ref(*first, "summary"), cases[0].summary);
}

TEST_F(AskListServiceTest, AnAnsweredAskIsNoLongerListed) {
  start();
  EXPECT_EQ(raise(write_call("a.txt")), "A1");
  EXPECT_EQ(raise(write_call("b.txt")), "A2");
  EXPECT_EQ(raise(write_call("c.txt")), "A3");

  EXPECT_EQ(answer("A1", true).status, 200);
  EXPECT_EQ(answer("A3", false).status, 200);
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"A2"}));
}

TEST_F(AskListServiceTest, TheListNeedsTheOwnerAndLoadedRules) {
  start();
  EXPECT_EQ(service_->get("/v1/asks", kClaudeToken).status, 403);
  service_.reset();

  // Without rules that check out there is no engine to list from.
  std::filesystem::remove(home_.path() / kRulesSignedFile);
  start();
  const HttpReply reply = service_->get("/v1/asks", service_->owner_token());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"rules_not_verified"})");
}

TEST_F(AskListServiceTest, TheFirstKeyOfATwoPersonSendWaitsForTheSecond) {
  Settings settings;
  settings.version = 1;
  settings.holders = {Holder{"bob", "Bob", "partner"}};
  settings.rules.publish_or_send = true;
  settings.wait_secs = 600;
  ASSERT_TRUE(save_second_key_settings(settings, home_.path(), key_).has_value());
  start();

  const std::string id = raise(kSendCall);
  ASSERT_EQ(id, "A1");
  const std::string holders = R"([{"id":"bob","name":"Bob","role":"partner"}])";

  std::vector<Json> items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(canonical_json(*items[0].find("second_key")),
            R"({"deadline":null,"first_key_in":false,"holders":)" + holders + R"(,"rule":"publish_or_send"})");
  EXPECT_EQ(json_str_ref(items[0], "wait_text"), kSendWaitText);

  // The person's yes is only the first key: the ask stays open, now waiting
  // for the holder as long as the settings say.
  const HttpReply first = answer(id, true);
  EXPECT_EQ(first.status, 200) << first.body;
  const std::vector<LogEntry> answers = ledger_entries("answer");
  ASSERT_EQ(answers.size(), 1u);
  auto body = parse_json(answers[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json_str_ref(*body, "answer"), "first_key");
  EXPECT_EQ(json_str_ref(*body, "ask_id"), id);

  items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json_str_ref(items[0], "status"), "waiting");
  EXPECT_EQ(json_str_ref(items[0], "wait_text"), kUntilAnsweredText);
  EXPECT_EQ(canonical_json(*items[0].find("second_key")),
            R"({"deadline":)" + std::to_string(answers[0].ts + 600) + R"(,"first_key_in":true,"holders":)" +
                holders + R"(,"rule":"publish_or_send"})");

  const HttpReply again = answer(id, true);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"your key is in; waiting for the second key"})");
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"A1"}));
}

}  // namespace
}  // namespace korva
