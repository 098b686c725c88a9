// Service tests of the person's views: the activity feed with its limit as
// the query gives it and the kinds the hook and owner routes write, and the
// overview with and without verified rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set.hpp"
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
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestAgent;
using korva::testing::test_owner_key;
using korva::testing::write_agents;
using korva::testing::write_owner_key;
using korva::testing::write_signed_rules;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
// Registers claude-code in the agents file and goes with its hook calls; the owner's routes take
// the service's owner token instead.
const std::string kClaudeToken = "claude-code-test-token";

// Both arguments are spliced in unescaped: tool must need no JSON escaping, and input_json must
// itself be a complete JSON value.
std::string hook_body(std::string_view tool, std::string_view input_json) {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":"toolu_01"})";
}

// Runs a real korvad on a temporary data folder. The constructor only lays down the files: the
// owner's key, rules signed with that key, and one agent. The service starts in start(), so a test
// can first fill log.db or replace the rules.
class ViewsServiceTest : public ::testing::Test {
 protected:
  ViewsServiceTest() {
    const OwnerKey key = test_owner_key();
    write_owner_key(home_.path(), key);
    write_signed_rules(home_.path(), key, rule_set_from_rows(default_rule_rows()));
    const std::vector<TestAgent> agents = {{"claude-code", kClaudeToken}};
    write_agents(home_.path(), agents);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply post(std::string_view target, const std::string& body) {
    return service_->post(target, body, service_->owner_token());
  }
  HttpReply get(std::string_view target) { return service_->get(target, service_->owner_token()); }

  // Fetches a feed and returns its items. It returns a value, so the ASSERT macros cannot be used
  // here; a reply that does not parse or has no item list is reported and then read as an empty
  // list, which keeps the code from following a null pointer.
  std::vector<Json> items(std::string_view target) {
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    if (!parsed) return {};
    const Json* list = parsed->find("items");
    EXPECT_TRUE(list && list->is_array()) << reply.body;
    return list && list->is_array() ? list->as_array() : std::vector<Json>{};
  }

  // Declared before service_, so it is destroyed after it: the folder outlives the process object
  // that uses it.
  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ViewsServiceTest, TheActivityLimitComesFromTheQuery) {
  {
    auto log = open_log_db(home_ / "log.db");
    ASSERT_TRUE(log.has_value());
    Json body = Json::object();
    body.set("event", "filler");
    // 600 entries are more than the 500 the route gives at most, so the cap shows in the counts.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(append_log_entry(*log, "config-change", body, 1'700'000'000 + i));
  }
  start();
  struct Case {
    std::string target;
    std::size_t count;
  };
  // No usable limit means 50: missing, empty, signed, with trailing letters, or too large to
  // parse. A number that parses is capped, so 9999 gives 500 while the overlong one gives 50. Zero
  // is a real limit and gives an empty list, leading zeros are accepted, the first of two limits
  // wins, and xlimit is not taken for limit.
  for (const Case& c : std::vector<Case>{
           {"/v1/activity", 50},
           {"/v1/activity?limit=10", 10},
           {"/v1/activity?limit=9999", 500},
           {"/v1/activity?limit=500", 500},
           {"/v1/activity?limit=abc", 50},
           {"/v1/activity?limit=", 50},
           {"/v1/activity?limit=-5", 50},
           {"/v1/activity?limit=+5", 50},
           {"/v1/activity?limit=5x", 50},
           {"/v1/activity?limit=99999999999999999999999", 50},
           {"/v1/activity?foo=1&limit=3", 3},
           {"/v1/activity?limit=3&limit=7", 3},
           {"/v1/activity?xlimit=3", 50},
           {"/v1/activity?limit=0", 0},
           {"/v1/activity?limit=007", 7},
       }) {
    EXPECT_EQ(items(c.target).size(), c.count) << c.target;
  }
}

TEST_F(ViewsServiceTest, TheFeedShowsWhatTheRoutesWrote) {
  start();
  HttpReply reply = service_->post(
      "/v1/hook/pre", hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"), kClaudeToken);
  ASSERT_EQ(reply.status, 200) << reply.body;
  reply = service_->post("/v1/hook/pre", hook_body("Write", R"({"file_path":"/home/ann/proj/b.txt","content":"x"})"),
                         kClaudeToken);
  auto decision = parse_json(reply.body);
  ASSERT_TRUE(decision && json_str_ref(*decision, "outcome") == "ask") << reply.body;
  const std::string ask_id(json_str_ref(*decision, "ask_id"));
  ASSERT_EQ(post("/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":true})").status, 200);
  ASSERT_EQ(post("/v1/spaces", R"({"name":"Family"})").status, 200);
  // No answer has this id, so the removal is refused with 409. The newest feed entry must still be
  // the rule change of the new space, which a logged entry of another kind would displace.
  ASSERT_EQ(post("/v1/answers/remove", R"({"id":"none"})").status, 409);

  const std::vector<Json> feed = items("/v1/activity?limit=500");
  // Newest first: the save of the new space, the answer, then the two
  // decisions.
  std::vector<std::string> seen;
  // The highest value lets the first item pass; after that each receipt must be strictly smaller,
  // which checks both the order and that no entry comes twice.
  std::int64_t last_receipt = INT64_MAX;
  for (const Json& item : feed) {
    const std::int64_t receipt = static_cast<std::int64_t>(item.find("receipt")->as_uint());
    EXPECT_LT(receipt, last_receipt);
    last_receipt = receipt;
    const std::string kind = member_text(item, "kind");
    if (kind == "decision") {
      seen.push_back("decision " + member_text(item, "agent") + " " + member_text(item, "action") + " " +
                     member_text(item, "outcome"));
    } else if (kind == "answer") {
      // The agent here is the one that asked, though the answer was sent with the owner's token.
      seen.push_back("answer " + member_text(item, "agent") + " " + member_text(item, "answer") + " " +
                     member_text(item, "ask_id"));
    } else {
      seen.push_back(kind);
    }
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "rule-change");
  // Searched for, not indexed, because the number of rule changes before it is not fixed here. The
  // two decisions must follow directly, since the feed runs backwards: the write that asked, then
  // the earlier read.
  const auto answer = std::find(seen.begin(), seen.end(), "answer claude-code yes " + ask_id);
  ASSERT_NE(answer, seen.end()) << ::testing::PrintToString(seen);
  EXPECT_EQ(*(answer + 1), "decision claude-code write ask") << ::testing::PrintToString(seen);
  EXPECT_EQ(*(answer + 2), "decision claude-code read allow") << ::testing::PrintToString(seen);
  // Before them: the first signing's rule changes and the note that the
  // agent's first call started learning.
  for (auto it = answer + 3; it != seen.end(); ++it) EXPECT_TRUE(*it == "rule-change" || *it == "config-change") << *it;
}

TEST_F(ViewsServiceTest, ADecisionThatAskedCarriesTheCommandItAskedAbout) {
  const std::vector<testing::RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                              {"base.send", ActionKind::Send, Mode::Ask},
                                              {"base.delete", ActionKind::Delete, Mode::Ask},
                                              {"base.push", ActionKind::Push, Mode::Ask}};
  // Replaces the constructor's rules before start-up, signed with the same key, so they still
  // match the owner key already in the folder.
  write_signed_rules(home_.path(), test_owner_key(), rule_set_from_rows(rows));
  start();
  const std::string command = "rm -rf dist && npm publish --access public";
  HttpReply reply = service_->post("/v1/hook/pre", hook_body("Bash", R"({"command":")" + command + R"("})"),
                                   kClaudeToken);
  auto decision = parse_json(reply.body);
  ASSERT_TRUE(decision && json_str_ref(*decision, "outcome") == "ask") << reply.body;
  // Makes the practice agent's own ask, which gives a second decision with a text, this time from
  // a tool call that is not Bash.
  ASSERT_EQ(post("/v1/demo", "{}").status, 200);
  reply = service_->post("/v1/hook/pre", hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"), kClaudeToken);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Answered or not, the ask is still known, and so is its text.
  const std::string ask_id(json_str_ref(*decision, "ask_id"));
  ASSERT_EQ(post("/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":false})").status, 200);

  std::vector<std::string> seen;
  for (const Json& item : items("/v1/activity")) {
    if (member_text(item, "kind") != "decision") continue;
    const Json* what = item.find("what");
    seen.push_back(member_text(item, "agent") + " " + member_text(item, "outcome") + " " +
                   (what != nullptr ? what->as_string() : std::string("-")));
  }
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "claude-code allow -");
  // A Bash ask shows the bare command; this one shows the tool's name followed by its input in
  // braces.
  EXPECT_TRUE(seen[1].starts_with("demo ask mcp__demo__send_email {")) << seen[1];
  EXPECT_NE(seen[1].find("demo@example.com"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[2], "claude-code ask " + command);
}

TEST_F(ViewsServiceTest, TheOverviewAnswersOfflineWhileTheRulesDoNotVerify) {
  start();
  const std::filesystem::path rules_file = home_ / "rules.signed.json";
  const std::string original = testing::read_file(rules_file);
  std::string tampered = original;
  const std::size_t at = tampered.find("base.read");
  ASSERT_NE(at, std::string::npos);
  // One letter changes and the JSON stays well formed, but the content is no longer what the
  // signature covers.
  tampered.replace(at, 9, "base.reed");
  testing::write_file(rules_file, tampered);
  ASSERT_NE(post("/v1/reload", "").body.find(R"("ok":false)"), std::string::npos);

  HttpReply reply = get("/v1/overview");
  EXPECT_EQ(reply.status, 200);
  // The whole body is compared, so the offline form cannot gain a member unnoticed: the counts are
  // zero and the week still has its seven days.
  EXPECT_EQ(reply.body,
            R"({"agents":[],"killed":false,"rules_not_verified":true,)"
            R"("today":{"allowed":0,"asked":0,"stopped":0,"waiting":0},"week":[0,0,0,0,0,0,0],"week_total":0})");

  // Putting the exact bytes back makes the signature match again, and a reload is enough: the
  // service is not restarted.
  testing::write_file(rules_file, original);
  ASSERT_EQ(post("/v1/reload", "").body, R"({"ok":true})");
  reply = get("/v1/overview");
  EXPECT_EQ(reply.status, 200);
  auto live = parse_json(reply.body);
  ASSERT_TRUE(live) << reply.body;
  // Once the rules verify, the flag is left out, not set to false; korva_paused, by contrast, is
  // present and null.
  EXPECT_EQ(live->find("rules_not_verified"), nullptr) << reply.body;
  EXPECT_EQ(canonical_json(*live->find("killed")), "false");
  EXPECT_EQ(canonical_json(*live->find("korva_paused")), "null");
  EXPECT_NE(live->find("now"), nullptr);

  reply = get("/v1/rules");
  EXPECT_EQ(reply.status, 200);
  auto status = parse_json(reply.body);
  ASSERT_TRUE(status) << reply.body;
  EXPECT_NE(status->find("saved_choices"), nullptr) << reply.body;
  EXPECT_EQ(status->find("answers"), nullptr) << reply.body;
}

TEST_F(ViewsServiceTest, TheOverviewCountsThePracticeAgentsWeekApart) {
  // A busy week: far more of the real agent's decisions than the page's
  // log holds, with practice decisions before them. The entries written
  // here have the shape the decision engine writes; today's come from the
  // real routes.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto decision = [](std::string_view agent, std::string_view tool, std::string_view action,
                           std::string_view outcome) {
    Json body = Json::object();
    body.set("agent", agent);
    body.set("tool", tool);
    body.set("action", action);
    body.set("service", "");
    body.set("outcome", Json(Json::Object{{"kind", Json(outcome)}}));
    body.set("reason", "rule_allow");
    body.set("tier", "low");
    return body;
  };
  {
    auto log = open_log_db(home_ / "log.db");
    ASSERT_TRUE(log.has_value());
    // Refused, as a practice question is while too many asks are open: a
    // ledger that records asks the asks store does not hold would be a
    // damaged store to the service.
    const Json practice = decision("demo", "mcp__demo__send_email", "send", "deny");
    // Eight days ago: outside the week on both counts.
    ASSERT_TRUE(append_log_entry(*log, "decision", practice, now - 8 * 86400));
    // Today is the last of the seven places, so an entry n days old lands in place 6 - n: this one
    // in 1, the two below in 3.
    ASSERT_TRUE(append_log_entry(*log, "decision", practice, now - 5 * 86400));
    ASSERT_TRUE(append_log_entry(*log, "decision", practice, now - 3 * 86400));
    ASSERT_TRUE(append_log_entry(*log, "decision", practice, now - 3 * 86400));
    // An agent named like the practice one is another agent.
    ASSERT_TRUE(append_log_entry(*log, "decision", decision("mcp:demo", "mcp__demo__send_email", "send", "deny"),
                                 now - 3 * 86400));
    const Json read = decision("claude-code", "Read", "read", "allow");
    // Place 4 of the week. They are logged after the practice entries above, so the newest 60
    // entries asked for at the end cannot reach back to those.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(append_log_entry(*log, "decision", read, now - 2 * 86400));
  }
  start();
  const HttpReply practice = post("/v1/demo", "{}");
  ASSERT_EQ(practice.status, 200) << practice.body;
  for (int i = 0; i < 3; ++i) {
    const HttpReply reply =
        service_->post("/v1/hook/pre", hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"), kClaudeToken);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  const HttpReply reply = get("/v1/overview");
  ASSERT_EQ(reply.status, 200);
  auto overview = parse_json(reply.body);
  ASSERT_TRUE(overview) << reply.body;
  // Every decision stays in the week; the practice ones are also counted
  // apart, on the days they were made, the one made now through the route
  // among them.
  EXPECT_EQ(canonical_json(*overview->find("week")), "[0,1,0,3,120,0,4]") << reply.body;
  EXPECT_EQ(overview->find("week_total")->as_uint(), 128u);
  EXPECT_EQ(canonical_json(*overview->find("practice_week")), "[0,1,0,2,0,0,1]") << reply.body;
  // The log the page reads holds none of the older practice decisions.
  for (const Json& item : items("/v1/activity?limit=60")) {
    // The practice decision made through the route may appear, being only moments old; the
    // dated-back ones are at least three days old and would fail here.
    if (member_text(item, "agent") == "demo") EXPECT_GE(static_cast<std::int64_t>(item.find("ts")->as_uint()), now - 60) << canonical_json(item);
  }
}

}  // namespace
}  // namespace korva
