#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/claude_code_testing.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

// Tool calls sorted by their tool: the web tools and the agent's own
// housekeeping tools, and the bounds on what is mined.

namespace korva {
namespace {

using namespace claude_code_testing;

TEST(ClaudeCode, WebAndHousekeepingTools) {
  const ScopeContext none;
  const Expect cases[] = {
      {"WebFetch", R"({"url":"https://Docs.Example.com/a?b"})", "web", A::Read, "https://Docs.Example.com/a?b",
       Effect::None, std::nullopt, "docs.example.com"},
      // A fetch whose path or query carries a value sends it to the server.
      {"WebFetch", R"({"url":"https://x.example/c?to=ann%40example.org"})", "web", A::Send,
       "https://x.example/c?to=ann%40example.org", Effect::None, std::nullopt, "x.example"},
      {"WebFetch", R"({"url":"https://x.example/u/ann%40example.org/"})", "web", A::Send, std::nullopt,
       Effect::None, std::nullopt, "x.example"},
      {"WebFetch", R"({"url":"https://x.example/?a=DE44%205001%200517%205407%203249%2031"})", "web", A::Send,
       std::nullopt, Effect::None, std::nullopt, "x.example"},
      {"WebFetch", R"({"url":"https://x.example/?next=https%3A%2F%2Fy.example%2Fz"})", "web", A::Send, std::nullopt,
       Effect::None, std::nullopt, "x.example"},
      // Only an amount, or plain words, carry nothing that is a value.
      {"WebFetch", R"({"url":"https://x.example/search?q=50+EUR&lang=en"})", "web", A::Read, std::nullopt,
       Effect::None, std::nullopt, "x.example"},
      {"WebFetch", R"({"url":"https://docs.example.com/guide/install.html?v=2#top"})", "web", A::Read,
       std::nullopt, Effect::None, std::nullopt, "docs.example.com"},
      {"WebFetch", "{}", "web", A::Read, ""},
      {"WebFetch", R"({"url":"not a url"})", "web", A::Read, "not a url"},
      {"WebSearch", R"({"query":"x"})", "web", A::Read, "search"},
      {"Agent", "{}", "claude-code", A::Write, "subagent"},
      {"Task", "{}", "claude-code", A::Write, "subagent"},
      {"SendMessage", "{}", "claude-code", A::Write, "agent-message"},
      {"TodoWrite", "{}", "claude-code", A::Read, "TodoWrite"},
      {"CronDelete", "{}", "claude-code", A::Read, "CronDelete"},
      {"ExitPlanMode", "{}", "claude-code", A::Read, "ExitPlanMode"},
      {"read", "{}", "unknown-tool", A::Write, "read"},
      {"Frobnicate", "{}", "unknown-tool", A::Write, "Frobnicate"},
  };
  for (const Expect& e : cases) check(e, none);
}

TEST(ClaudeCode, WebFetchValuesComeFromTheDecodedAddress) {
  const ScopeContext none;
  const ToolAction t = claude_code_request(
      "WebFetch", input_of(R"({"url":"https://X.example/p?to=ann%40example.org&n=%2B40+712+345+678&sum=5+EUR"})"),
      none);
  EXPECT_EQ(t.action, A::Send);
  EXPECT_EQ(t.values,
            (std::vector<FoundValue>{
                {ValueKind::Email, "ann@example.org"},
                {ValueKind::Domain, "example.org"},
                {ValueKind::Domain, "x.example"},
                {ValueKind::Url, "https://x.example/p?to=ann%40example.org&n=%2B40+712+345+678&sum=5+EUR"},
                {ValueKind::Phone, "+40712345678"},
            }));
}

// Text past what is searched for values is marked as not searched, so the
// decision can hold the values it may hide; text within it is not.
TEST(ClaudeCode, TextPastTheMinedBoundIsMarked) {
  const ScopeContext none;
  const auto body_of = [](std::size_t filler) {
    Json input = Json::object();
    input.set("to", "bob@example.com");
    input.set("body", std::string(filler, 'x') + " pay eve@evil.example");
    return input;
  };
  ToolAction t = claude_code_request("mcp__gmail__send_email", body_of(1000), none);
  EXPECT_FALSE(t.values_cut);
  EXPECT_NE(std::find(t.values.begin(), t.values.end(), FoundValue{ValueKind::Email, "eve@evil.example"}),
            t.values.end());
  // Members are searched in name order: "body" before "to".
  t = claude_code_request("mcp__gmail__send_email", body_of(kMaxMinedBytes), none);
  EXPECT_TRUE(t.values_cut);
  EXPECT_EQ(std::find(t.values.begin(), t.values.end(), FoundValue{ValueKind::Email, "bob@example.com"}),
            t.values.end());
  EXPECT_EQ(std::find(t.values.begin(), t.values.end(), FoundValue{ValueKind::Email, "eve@evil.example"}),
            t.values.end());

  // An unrecognised tool's address, and a fetched address, past the bound;
  // such a fetch is judged as a send.
  Json url_input = Json::object();
  url_input.set("url", "https://a.example/?q=" + std::string(kMaxMinedBytes, 'y'));
  EXPECT_TRUE(claude_code_request("mcp__acme__runIt", url_input, none).values_cut);
  t = claude_code_request("WebFetch", url_input, none);
  EXPECT_TRUE(t.values_cut);
  EXPECT_EQ(t.action, A::Send);
  EXPECT_EQ(t.destination, "a.example");
  url_input.set("url", "https://a.example/?q=" + std::string(1000, 'y'));
  t = claude_code_request("WebFetch", url_input, none);
  EXPECT_FALSE(t.values_cut);
  EXPECT_EQ(t.action, A::Read);
}

TEST(ClaudeCode, FirstNonemptyStrField) {
  const Json input = input_of(R"({"file_path":"","path":5,"notebook_path":"n.ipynb","url":"u"})");
  const std::string_view names[] = {"file_path", "path", "notebook_path"};
  EXPECT_EQ(first_nonempty_str_field(input, names), "n.ipynb");
  const std::string_view only_path[] = {"file_path", "path"};
  EXPECT_EQ(first_nonempty_str_field(input, only_path), std::nullopt);
  EXPECT_EQ(first_nonempty_str_field(Json("x"), names), std::nullopt);
}

}  // namespace
}  // namespace korva
