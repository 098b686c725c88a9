// Service tests of the engine inside the running service: opening at
// start-up, /health, /v1/reload and who a hook call may speak for.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";
const std::string kCursorToken = "cursor-test-token";
const std::string kRulesNotVerifiedDeny =
    R"({"ask_id":null,"message_en":"Korva could not check that its rules are genuine, so everything is blocked )"
    R"(to stay safe. Tell the person to open Korva and fix this.","message_ro":"Korva nu a putut verifica dacă )"
    R"(regulile lui sunt autentice, așa că totul este oprit ca să rămâi în siguranță. Spune-i persoanei să )"
    R"(deschidă Korva și să rezolve.","outcome":"deny","reason":"RulesNotVerified"})";
const std::string kOpenFailureTail = "; every decision is deny until the rules are fixed (korva init, then reload)";

class EngineServiceTest : public ::testing::Test {
 protected:
  EngineServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}, {"cursor", kCursorToken}};
    build_data_folder(home_.path(), spec);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::string owner() const { return service_->owner_token(); }
  std::string connector() const { return service_->connector_token(); }

  std::string health_rules() {
    const HttpReply reply = service_->get("/health", owner());
    auto body = parse_json(reply.body);
    return body ? std::string(json_str_ref(*body, "rules")) : std::string();
  }

  // Flips one character inside the signed payload, so the signature no
  // longer holds.
  void tamper_rules() {
    const std::filesystem::path file = home_.path() / kRulesSignedFile;
    auto doc = signed_doc_from_str(read_file(file));
    ASSERT_TRUE(doc.has_value());
    const std::size_t at = doc->payload.find("\"base.");
    ASSERT_NE(at, std::string::npos);
    doc->payload[at + 1] = 'B';
    write_file(file, signed_doc_write_compact(*doc));
  }

  std::vector<std::string> mismatch_entries() {
    std::vector<std::string> bodies;
    for (const LogEntry& entry : testing::ledger_entries(home_.path(), "agent-mismatch")) bodies.push_back(entry.body);
    return bodies;
  }


  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(EngineServiceTest, GoodRulesAreVerifiedAndTheKilledFlagShows) {
  write_file(home_.path() / "killed.flag", "");
  start();
  const HttpReply health = service_->get("/health", owner());
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("killed":true)"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("rules":"verified")"), std::string::npos) << health.body;
  EXPECT_EQ(service_->err_text().find("rules not verified"), std::string::npos);
}

TEST_F(EngineServiceTest, TamperedRulesLeaveARunningServiceThatDenies) {
  tamper_rules();
  start();
  EXPECT_NE(service_->err_text().find("korvad: rules not verified: BadSignature" + kOpenFailureTail + "\n"),
            std::string::npos)
      << service_->err_text();
  EXPECT_NE(read_file(home_.path() / "korvad.log").find("korvad: rules not verified: BadSignature" + kOpenFailureTail),
            std::string::npos);
  EXPECT_EQ(health_rules(), "not_verified");
  EXPECT_NE(service_->get("/health", owner()).body.find(R"("killed":false)"), std::string::npos);

  // Every caller's pre-hook is denied, even without a tool name or a body
  // that reads; the other engine routes say why they cannot serve.
  for (const std::string& token : {owner(), connector(), kClaudeToken}) {
    for (const std::string& body : {std::string("{}"), std::string("not json"), std::string()}) {
      const HttpReply reply = service_->post("/v1/hook/pre", body, token);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, kRulesNotVerifiedDeny);
    }
  }
  // Without an engine nobody's claim is checked or recorded.
  EXPECT_EQ(service_->post("/v1/hook/pre", R"({"connector":"openclaw"})", kClaudeToken).body,
            kRulesNotVerifiedDeny);
  EXPECT_EQ(service_->post("/v1/hook/post", "{}", kClaudeToken).status, 503);
  EXPECT_EQ(service_->post("/v1/kill", "{}", owner()).body, R"({"error":"rules_not_verified"})");
}

TEST_F(EngineServiceTest, ReloadSwapsOrDropsTheEngine) {
  start();
  EXPECT_EQ(health_rules(), "verified");
  HttpReply reply = service_->post("/v1/reload", "", owner());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(health_rules(), "verified");

  // Rules that stop checking out drop the engine that was loaded.
  tamper_rules();
  reply = service_->post("/v1/reload", "", owner());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":"rules not verified: BadSignature","ok":false})");
  EXPECT_EQ(health_rules(), "not_verified");
  EXPECT_EQ(service_->post("/v1/hook/pre", "{}", connector()).body, kRulesNotVerifiedDeny);

  // Reload also runs with no engine loaded, and brings it back once the
  // rules are signed again.
  build_data_folder(home_.path());
  reply = service_->post("/v1/reload", "{}", owner());
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(health_rules(), "verified");

  std::filesystem::remove(home_.path() / "owner.pub");
  EXPECT_EQ(service_->post("/v1/reload", "", owner()).body,
            R"({"error":"rules not verified: owner key: No such file or directory","ok":false})");
  // Only the owner may reload.
  EXPECT_EQ(service_->post("/v1/reload", "", connector()).body, R"({"error":"owner_only"})");
}

TEST_F(EngineServiceTest, AnAgentTokenSpeaksOnlyForItsOwnAgent) {
  start();
  struct Case {
    std::string token;
    std::string body;
    std::string mismatch;  // the ledger body, empty when the call is served
  };
  const std::vector<Case> cases = {
      {kClaudeToken, R"({"connector":"openclaw","tool_name":"Bash"})",
       R"({"claimed":"openclaw","path":"/v1/hook/pre","proven":"claude-code"})"},
      {kClaudeToken, R"({"tool_name":"Bash"})", ""},
      {kCursorToken, R"({"connector":"mcp","agent":"mcp:cursor"})", ""},
      {kCursorToken, R"({"connector":"mcp"})", R"({"claimed":"mcp:unknown","path":"/v1/hook/pre","proven":"cursor"})"},
      {kCursorToken, R"({"tool_name":"Bash"})", R"({"claimed":"claude-code","path":"/v1/hook/pre","proven":"cursor"})"},
      {connector(), R"({"connector":"openclaw"})", ""},
      {owner(), R"({"connector":"mcp","agent":"mcp:anyone"})", ""},
  };
  std::vector<std::string> expected_entries;
  for (const Case& c : cases) {
    const HttpReply reply = service_->post("/v1/hook/pre?session=1", c.body, c.token);
    if (c.mismatch.empty()) {
      EXPECT_NE(reply.status, 403) << c.body << " " << reply.body;
    } else {
      EXPECT_EQ(reply.status, 403) << c.body;
      EXPECT_EQ(reply.body, R"({"error":"agent_mismatch"})");
      expected_entries.push_back(c.mismatch);
    }
  }
  EXPECT_EQ(mismatch_entries(), expected_entries);
}

TEST_F(EngineServiceTest, OwnerPathsAndUnknownPaths) {
  start();
  struct Case {
    std::string method;
    std::string target;
    std::string token;
    int status;
    std::string body;
  };
  const std::string owner_only = R"({"error":"owner_only"})";
  const std::string not_found = R"({"error":"not_found"})";
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/overview", connector(), 403, owner_only},
           {"GET", "/v1/overview", kClaudeToken, 403, owner_only},
           {"GET", "/v1/kill", owner(), 403, owner_only},
           {"POST", "/v1/overview", owner(), 403, owner_only},
           {"GET", "/v1/nowhere", owner(), 404, not_found},
           {"GET", "/v1/nowhere", kClaudeToken, 404, not_found},
           {"GET", "/v1/hook/pre", owner(), 404, not_found},
           {"POST", "/v1/asks/poll", connector(), 404, not_found},
           {"POST", "/v1/reload/", owner(), 404, not_found},
           {"GET", "/health?x=1", owner(), 404, not_found},
       }) {
    const HttpReply reply = c.method == "GET" ? service_->get(c.target, c.token) : service_->post(c.target, "", c.token);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace korva
