#include "korvad/request_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "korvad/routes/dispatch.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::string kOwner(64, 'a');
const std::string kConnector(64, 'c');

class RequestLoopTest : public ::testing::Test {
 protected:
  RequestLoopTest() {
    context_.data_dir = dir_.path();
    context_.tokens = {kOwner, kConnector};
    context_.pid = 4242;
    context_.start_instant = start_;
  }

  void register_agents(const std::vector<Rec>& agents) {
    write_file(agents_json_path(dir_.path()), agent_registry_text(agents));
  }

  static IncomingRequest request(std::string method, std::string target, std::optional<std::string> token,
                                 std::string body = "") {
    IncomingRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (token) r.headers.emplace_back("x-korva-token", *token);
    r.body = std::move(body);
    return r;
  }

  WireReply serve(const IncomingRequest& r, std::chrono::seconds after = 0s) {
    return serve_request(r, context_, start_ + after);
  }

  TempDir dir_;
  ServiceContext context_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

const WireReply kUnauthorized{401, R"({"error":"unauthorized"})", true};
const WireReply kNoEngine{503, R"({"error":"rules_not_verified"})", true};
const WireReply kBusy{503, R"({"error":"busy"})", false};
const WireReply kBadBody{400, R"({"error":"bad_body"})", true};
const WireReply kOwnerOnly{403, R"({"error":"owner_only"})", true};
const WireReply kNotFound{404, R"({"error":"not_found"})", true};

TEST_F(RequestLoopTest, OnlyTheNextCallOfAnAgentWithAReadInFlightIsHeld) {
  auto writer = LineageWriter::start(dir_.path(), {});
  ASSERT_TRUE(writer);
  // Another connection holds lineage.db's write lock: the read queued below
  // stays in flight until the test lets it through.
  auto blocker = SqliteDb::open(dir_ / "lineage.db");
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  (*writer)->submit(LineageJob{lineage_caller_key("token-ann"), "mail eve@example.com", {}, "ann", "s", 1, 1});

  // Bob's calls, and Ann's further reports of reads (also with a query and
  // spaces around her token), pass at once.
  hold_for_lineage(**writer, request("POST", "/v1/hook/pre", "token-bob"));
  hold_for_lineage(**writer, request("GET", "/health", std::nullopt));
  hold_for_lineage(**writer, request("POST", "/v1/hook/post", "token-ann"));
  hold_for_lineage(**writer, request("POST", "/v1/hook/post?x=1", " token-ann "));

  // Any other call of Ann's waits for the read, even one that looks like a
  // report under another method or a longer path.
  std::atomic<int> released = 0;
  std::vector<std::thread> held;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/hook/pre"}, {"GET", "/v1/hook/post"}, {"POST", "/v1/hook/post/x"}, {"POST", "/v1/hook/prompt"}}) {
    held.emplace_back([&, method, target] {
      hold_for_lineage(**writer, request(method, target, "token-ann"));
      ++released;
    });
  }
  EXPECT_EQ(released.load(), 0);
  ASSERT_TRUE(blocker->exec("COMMIT"));
  for (std::thread& t : held) t.join();
  EXPECT_EQ(released.load(), 4);
}

TEST_F(RequestLoopTest, HookBodiesAreReadBeforeTheMainThreadGetsThem) {
  const std::string body = R"({"tool_name":"Bash","tool_input":{"command":"ls"},"a":1,"a":2})";
  IncomingRequest hook = request("POST", "/v1/hook/pre", "t", body);
  prepare_request(hook);
  ASSERT_EQ(hook.body_is_utf8, true);
  ASSERT_TRUE(hook.body_value);
  // Exactly what the main thread would have read, repeated members and all.
  EXPECT_EQ(canonical_json(*hook.body_value), canonical_json(request_body_value(body)));

  IncomingRequest broken = request("POST", "/v1/hook/post", "t", std::string("{\"x\":\"\xff\"}"));
  prepare_request(broken);
  EXPECT_EQ(broken.body_is_utf8, false);
  EXPECT_FALSE(broken.body_value);

  IncomingRequest unread = request("POST", "/v1/hook/pre", "t", "");
  unread.body_state = BodyState::Failed;
  IncomingRequest other = request("POST", "/v1/rules", "t", "{}");
  IncomingRequest get = request("GET", "/v1/hook/pre", "t");
  for (IncomingRequest* r : {&unread, &other, &get}) {
    prepare_request(*r);
    EXPECT_FALSE(r->body_is_utf8) << r->target;
    EXPECT_FALSE(r->body_value) << r->target;
  }
}

TEST_F(RequestLoopTest, OwnerAndConnectorTokensMatchOnlyAsReceived) {
  EXPECT_EQ(caller_from_token(kOwner, context_.tokens, dir_.path())->kind, CallerKind::Owner);
  EXPECT_EQ(caller_from_token(kConnector, context_.tokens, dir_.path())->kind, CallerKind::Connector);
  for (const std::string& token : {" " + kOwner, kOwner + " ", std::string(64, 'A'), kOwner.substr(1), std::string()}) {
    EXPECT_FALSE(caller_from_token(token, context_.tokens, dir_.path()).has_value()) << "[" << token << "]";
  }
}

TEST_F(RequestLoopTest, AgentTokensAreTrimmedHashedAndTheFirstEntryWins) {
  const std::string token = "agent-token-1";
  const std::string digest = sha256_hex(token);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  register_agents({
      {"shouted", upper, 1, false},   // capital hex never matches
      {"short", digest.substr(1), 1, false},
      {"claude-code", digest, 1, false},
      {"cursor", digest, 2, true},
  });
  for (const std::string& presented : {token, "  " + token + "\t"}) {
    const auto caller = caller_from_token(presented, context_.tokens, dir_.path());
    ASSERT_TRUE(caller.has_value()) << presented;
    EXPECT_EQ(caller->kind, CallerKind::Agent);
    EXPECT_EQ(caller->agent_id, "claude-code");
  }
  EXPECT_FALSE(caller_from_token("agent-token-2", context_.tokens, dir_.path()).has_value());
  EXPECT_FALSE(caller_from_token("   ", context_.tokens, dir_.path()).has_value());
  // The owner token with blanks is not the owner, nor an agent unless
  // someone registered it.
  EXPECT_FALSE(caller_from_token(" " + kOwner + " ", context_.tokens, dir_.path()).has_value());
  register_agents({{"owner-as-agent", sha256_hex(kOwner), 1, false}});
  EXPECT_EQ(caller_from_token(" " + kOwner + " ", context_.tokens, dir_.path())->agent_id, "owner-as-agent");
}

TEST_F(RequestLoopTest, AnUnreadableRegistryRecognisesNoAgent) {
  register_agents({{"claude-code", sha256_hex("t"), 1, false}});
  ASSERT_TRUE(caller_from_token("t", context_.tokens, dir_.path()).has_value());
  write_file(agents_json_path(dir_.path()), R"({"agents": [{"id": "claude-code"}]})");
  EXPECT_FALSE(caller_from_token("t", context_.tokens, dir_.path()).has_value());
}

TEST_F(RequestLoopTest, TokenHeaderNameIgnoresCaseAndTheFirstOneCounts) {
  IncomingRequest r = request("GET", "/health", std::nullopt);
  r.headers = {{"X-KORVA-TOKEN", kOwner}, {"x-korva-token", "other"}};
  EXPECT_EQ(token_header(r), kOwner);
  EXPECT_EQ(serve(r).status, 200);
  r.headers = {{"x-korva-token", "other"}, {"X-Korva-Token", kOwner}};
  EXPECT_EQ(serve(r), kUnauthorized);
  r.headers = {{"x-korva-tokens", kOwner}};
  EXPECT_EQ(serve(r), kUnauthorized);
}

TEST_F(RequestLoopTest, HealthForEveryCallerKind) {
  register_agents({{"claude-code", sha256_hex("agent"), 1, false}});
  for (const std::string& token : {kOwner, kConnector, std::string("agent")}) {
    const WireReply reply = serve(request("GET", "/health", token), 75s);
    EXPECT_EQ(reply, (WireReply{200,
                                R"({"killed":false,"pid":4242,"rules":"not_verified","status":"ok",)"
                                R"("uptime_s":75,"version":"1.0.1"})",
                                true}));
  }
  EXPECT_EQ(serve(request("GET", "/health", std::nullopt)), kUnauthorized);
  EXPECT_EQ(serve(request("GET", "/health", "wrong")), kUnauthorized);
}

TEST_F(RequestLoopTest, OnlyGetOnTheExactTargetIsHealth) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health?x=1"}, {"GET", "/health/"}, {"GET", "/Health"}, {"POST", "/health"}, {"HEAD", "/health"}}) {
    EXPECT_EQ(serve(request(method, target, kOwner)), kNotFound) << method << " " << target;
  }
}

TEST_F(RequestLoopTest, TheTokenIsCheckedBeforeTheBody) {
  IncomingRequest busy = request("POST", "/v1/hook/pre", std::nullopt);
  busy.body_state = BodyState::Busy;
  EXPECT_EQ(serve(busy), kUnauthorized);
  busy.headers.emplace_back("x-korva-token", kConnector);
  EXPECT_EQ(serve(busy), kBusy);

  IncomingRequest failed = request("POST", "/v1/hook/pre", std::nullopt);
  failed.body_state = BodyState::Failed;
  EXPECT_EQ(serve(failed), kUnauthorized);
  failed.headers.emplace_back("x-korva-token", kOwner);
  EXPECT_EQ(serve(failed), kBadBody);
}

TEST_F(RequestLoopTest, BodiesMustBeUtf8Text) {
  EXPECT_EQ(serve(request("POST", "/v1/hook/pre", kOwner, "{\"a\":\"\xC3\x28\"}")), kBadBody);
  // Text that is not JSON reaches the route, which without an engine
  // denies.
  for (const char* body : {"\xEF\xBB\xBF{}", "not json at all"}) {
    const WireReply reply = serve(request("POST", "/v1/hook/pre", kOwner, body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("reason":"RulesNotVerified")"), std::string::npos) << reply.body;
  }
  // Elsewhere a body that does not read is refused before anything is
  // looked at, engine or not.
  EXPECT_EQ(serve(request("POST", "/v1/pause", kOwner, "not json at all")), kBadBody);
  EXPECT_EQ(serve(request("POST", "/v1/pause", kOwner, "")), kNoEngine);

  // The same when the library's thread read the hook bodies first.
  IncomingRequest broken = request("POST", "/v1/hook/pre", kOwner, "{\"a\":\"\xC3\x28\"}");
  prepare_request(broken);
  EXPECT_EQ(serve(broken), kBadBody);
  for (const char* body : {"\xEF\xBB\xBF{}", "not json at all"}) {
    IncomingRequest prepared = request("POST", "/v1/hook/pre", kOwner, body);
    prepare_request(prepared);
    const WireReply reply = serve(prepared);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("reason":"RulesNotVerified")"), std::string::npos) << reply.body;
  }
}

TEST_F(RequestLoopTest, AgentsListIsForTheOwnerOnly) {
  register_agents({{"claude-code", sha256_hex("agent"), 1, false}});
  EXPECT_EQ(serve(request("GET", "/v1/agents", kConnector)), kOwnerOnly);
  EXPECT_EQ(serve(request("POST", "/v1/agents", "agent")), kOwnerOnly);
  // The whole target counts: with a query it is not the agents path.
  EXPECT_EQ(serve(request("GET", "/v1/agents?all=1", kConnector)), kNotFound);
  EXPECT_EQ(serve(request("GET", "/v1/agents?all=1", kOwner)), kNotFound);
  EXPECT_EQ(serve(request("GET", "/v1/agents", kOwner)).status, 200);
  EXPECT_EQ(serve(request("GET", "/v1/device", kConnector)), kNotFound);
}

}  // namespace
}  // namespace korva
