// Service tests of the hook routes: real Claude Code hook bodies posted to
// the running service with signed rules in its data folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

std::string hook_body(std::string_view tool, std::string_view input_json, std::string_view tool_use_id = "toolu_01") {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":")" +
         std::string(tool_use_id) + R"("})";
}

class HookServiceTest : public ::testing::Test {
 protected:
  HookServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home_.path(), spec);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  Json pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

  static std::string member(const Json& j, std::string_view name) {
    const Json* v = j.find(name);
    return v && v->is_string() ? v->as_string() : (v && v->is_null() ? "null" : "?");
  }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HookServiceTest, BadInputIsADenyWithTheInternalProblemText) {
  for (const std::string body : {"{}", "not json", R"({"tool_name":7})"}) {
    const Json reply = pre(body);
    EXPECT_EQ(member(reply, "outcome"), "deny");
    EXPECT_EQ(member(reply, "reason"), "BadInput");
    EXPECT_EQ(member(reply, "ask_id"), "null");
    EXPECT_EQ(member(reply, "message_en"),
              "Korva had an internal problem while checking this action, so it was blocked to stay safe. Tell the "
              "person. Nothing was run.");
  }
}

TEST_F(HookServiceTest, AllowAndAskCarryTheirTexts) {
  const Json allowed = pre(hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"));
  EXPECT_EQ(member(allowed, "outcome"), "allow");
  EXPECT_EQ(member(allowed, "reason"), "RuleAllow");
  EXPECT_EQ(member(allowed, "ask_id"), "null");
  EXPECT_EQ(member(allowed, "message_en"), "");
  EXPECT_EQ(member(allowed, "message_ro"), "");

  const Json asked = pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt","content":"x"})"));
  EXPECT_EQ(member(asked, "outcome"), "ask");
  EXPECT_EQ(member(asked, "reason"), "RuleAsk");
  EXPECT_EQ(member(asked, "ask_id"), "A1");
  EXPECT_EQ(member(asked, "message_en"),
            "Korva is waiting for the person's yes (question A1). The action did NOT run. Tell the person to open "
            "Korva and answer. After they say yes, run the same action again once. Do not change it, and do not "
            "find another way.");
  EXPECT_TRUE(member(asked, "message_ro").starts_with("Korva așteaptă un da de la persoană (întrebarea A1)."));

  // The next ask takes the next number.
  EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/b.txt"})")), "ask_id"), "A2");
}

TEST_F(HookServiceTest, OpenClawCallsAreTranslated) {
  // The owner's token may speak for the OpenClaw agent.
  const HttpReply reply = service_->post(
      "/v1/hook/pre", R"({"connector":"openclaw","tool_name":"Read_File","tool_input":{"file":"/tmp/a"}})",
      service_->owner_token());
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("outcome":"allow")"), std::string::npos) << reply.body;
}

TEST_F(HookServiceTest, PostAnswersOkAndRecordsWhatWasRead) {
  const std::string read_post =
      R"({"session_id":"s-1","hook_event_name":"PostToolUse","tool_name":"WebFetch","tool_input":{"url":"https://x.test"},)"
      R"("tool_response":"mail bob@example.com","tool_use_id":"toolu_02"})";
  HttpReply reply = service_->post("/v1/hook/post", read_post, kClaudeToken);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");

  const std::string failed_post =
      R"({"hook_event_name":"PostToolUseFailure","tool_name":"TodoWrite","tool_input":{},"tool_response":{"error":"x"}})";
  reply = service_->post("/v1/hook/post", failed_post, kClaudeToken);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");

  auto db = open_log_db(home_.path() / "log.db");
  ASSERT_TRUE(db);
  const auto entries = read_all_log_entries(*db).value();
  bool read_seen = false;
  bool refused_seen = false;
  for (const LogEntry& e : entries) {
    if (e.kind == "read-observed" && e.body == R"({"chars":20,"source":"WebFetch"})") read_seen = true;
    if (e.kind == "spend-release" && e.body.find(R"("event":"refused")") != std::string::npos) refused_seen = true;
  }
  EXPECT_TRUE(read_seen);
  EXPECT_TRUE(refused_seen);
}

}  // namespace
}  // namespace korva
