#include "korvad/routes/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(DispatchTest, TargetSplitsAtTheFirstQuestionMark) {
  EXPECT_EQ(split_target("/v1/hook/pre?a=1?b").path, "/v1/hook/pre");
  EXPECT_EQ(split_target("/v1/hook/pre?a=1?b").query, "a=1?b");
  EXPECT_EQ(split_target("/v1/asks").query, "");
  EXPECT_EQ(split_target("/v1/asks?").path, "/v1/asks");
}

TEST(DispatchTest, QueryParamTakesTheFirstPieceAsItStands) {
  EXPECT_EQ(query_param("x=1&id=A7&id=A8", "id"), "A7");
  EXPECT_EQ(query_param("idx=1&id=a%20b+c", "id"), "a%20b+c");
  EXPECT_EQ(query_param("id", "id"), "");
  EXPECT_EQ(query_param("id=", "id"), "");
  EXPECT_EQ(query_param("", "id"), "");
  EXPECT_EQ(query_param("xid=3", "id"), "");
}

TEST(DispatchTest, BodyValue) {
  EXPECT_EQ(request_body_value(""), Json::object());
  EXPECT_TRUE(request_body_value("not json").is_null());
  EXPECT_TRUE(request_body_value("\xEF\xBB\xBF{}").is_null());
  EXPECT_TRUE(request_body_value("{} x").is_null());
  // A member given twice counts once, with its last value, at every depth.
  const Json body = request_body_value(R"({"a":1,"b":{"c":1,"c":2},"a":3,"l":[{"d":1,"d":"x"}]})");
  EXPECT_EQ(canonical_json(body), R"({"a":3,"b":{"c":2},"l":[{"d":"x"}]})");
}

TEST(DispatchTest, ClaimedAgent) {
  struct Case {
    std::string body;
    std::string agent;
  };
  const std::string long_ok = "mcp:" + std::string(60, 'a');
  const std::string too_long = "mcp:" + std::string(61, 'a');
  for (const Case& c : std::vector<Case>{
           {R"({})", "claude-code"},
           {R"(null)", "claude-code"},
           {R"({"connector":"openclaw"})", "openclaw"},
           {R"({"connector":"OpenClaw"})", "claude-code"},
           {R"({"connector":1})", "claude-code"},
           {R"({"connector":"mcp"})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":"mcp:cursor"})", "mcp:cursor"},
           {R"({"connector":"mcp","agent":"mcp:My_tool-2.0:beta"})", "mcp:My_tool-2.0:beta"},
           {R"({"connector":"mcp","agent":"cursor"})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":"mcp:a b"})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":"mcp:a/b"})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":"mcp:ă"})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":7})", "mcp:unknown"},
           {R"({"connector":"mcp","agent":")" + long_ok + "\"}", long_ok},
           {R"({"connector":"mcp","agent":")" + too_long + "\"}", "mcp:unknown"},
           {R"({"agent":"mcp:cursor"})", "claude-code"},
       }) {
    EXPECT_EQ(claimed_agent(request_body_value(c.body)), c.agent) << c.body;
  }
}

TEST(DispatchTest, EngineAgentId) {
  EXPECT_EQ(engine_agent_id("claude-code"), "claude-code");
  EXPECT_EQ(engine_agent_id("openclaw"), "openclaw");
  EXPECT_EQ(engine_agent_id("cursor"), "mcp:cursor");
}

TEST(DispatchTest, RoutesMatchMethodAndWholePath) {
  EXPECT_EQ(find_api_route("POST", "/v1/hook/pre")->route, ApiRoute::HookPre);
  EXPECT_FALSE(find_api_route("POST", "/v1/hook/pre")->owner_only);
  EXPECT_FALSE(find_api_route("GET", "/v1/asks/poll")->owner_only);
  EXPECT_TRUE(find_api_route("GET", "/v1/asks")->owner_only);
  EXPECT_EQ(find_api_route("POST", "/v1/rules")->route, ApiRoute::RulesSave);
  EXPECT_EQ(find_api_route("GET", "/v1/rules")->route, ApiRoute::RulesStatus);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/hook/pre"}, {"post", "/v1/hook/pre"}, {"PUT", "/v1/reload"}, {"POST", "/v1/reload/"},
           {"POST", "/V1/reload"}, {"HEAD", "/v1/overview"}}) {
    EXPECT_FALSE(find_api_route(method, path).has_value()) << method << " " << path;
  }
}

TEST(DispatchTest, EveryOwnerOnlyRouteIsAnOwnerPathAndNoOther) {
  int owner_paths = 0;
  for (std::string_view method : {"GET", "POST"}) {
    for (std::string_view path :
         {"/v1/hook/pre", "/v1/hook/prompt", "/v1/hook/effect", "/v1/hook/post", "/v1/hook/message",
          "/v1/asks/poll", "/v1/asks", "/v1/asks/answer", "/v1/asks/wait", "/v1/rules", "/v1/rules/simple",
          "/v1/rules/yaml", "/v1/demo", "/v1/answers", "/v1/answers/undo", "/v1/answers/remove", "/v1/spaces",
          "/v1/promote", "/v1/promote/diff", "/v1/learn", "/v1/learn/start", "/v1/learn/propose",
          "/v1/learn/accept", "/v1/learn/dismiss", "/v1/pause", "/v1/korva/pause", "/v1/korva/resume",
          "/v1/pause/end", "/v1/resume", "/v1/kill", "/v1/reload", "/v1/pass/create", "/v1/pass/revoke",
          "/v1/dial", "/v1/pass", "/v1/overview", "/v1/activity"}) {
      if (auto route = find_api_route(method, path)) {
        EXPECT_EQ(route->owner_only, is_owner_path(path)) << method << " " << path;
      }
      if (method == "GET" && is_owner_path(path)) ++owner_paths;
    }
  }
  EXPECT_EQ(owner_paths, 31);
  EXPECT_FALSE(is_owner_path("/v1/agents"));
  EXPECT_FALSE(is_owner_path("/v1/overview/"));
}

}  // namespace
}  // namespace korva
