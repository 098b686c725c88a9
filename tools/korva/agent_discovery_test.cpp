// Finding agents and the real keys in their settings: which values count
// as keys, and what a scan of a home folder reports.

#include "tools/korva/agent_discovery.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

TEST(KeyKind, KnownPrefixesAndSecretNamedHighEntropyValues) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view kind;
  } cases[] = {
      {"ANTHROPIC_API_KEY", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx", "anthropic-key"},
      {"OPENAI_API_KEY", "sk-proj-Q1w2E3r4T5y6U7i8O9p0AsDf", "openai-key"},
      {"X", "sk-Q1w2E3r4T5y6U7i8O9p0AsDfGh", "api-key"},
      {"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345", "github-token"},
      {"GH", "github_pat_11ABCDEFG0123456789_abcdefghij", "github-token"},
      {"SLACK_BOT_TOKEN", "xoxb-1234567890-abcdefghij", "slack-token"},
      {"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", "aws-access-key"},
      {"Authorization", "Bearer ghp_0123456789abcdefghijABCDEFGHIJ012345", "github-token"},
      {"STRIPE", "sk_live_51HxYzAbCdEfGhIjKl", "stripe-key"},
      {"GITLAB", "glpat-AbCdEfGhIjKlMnOpQrSt", "gitlab-token"},
      // No known prefix: a secret-sounding name and a value that looks random.
      {"NOTION_TOKEN", "a8F3kQ9zL2mX7vB4nR6tY1wE", "token"},
      {"DB_PASSWORD", "Zq8#Lm2!Rt5@Wx9$Kp", "secret"},
      {"MY_SERVICE_KEY", "4f9c2a7e1b8d3f6a0c5e9b2d7f1a4c8e", "api-key"},
      {"x-api-key", "4f9c2a7e1b8d3f6a0c5e9b2d7f1a4c8e", "api-key"},
      // Not keys.
      {"GITHUB_TOKEN", "${GITHUB_TOKEN}", ""},
      {"GITHUB_TOKEN", "$GITHUB_TOKEN", ""},
      {"Authorization", "Bearer ${API_TOKEN}", ""},
      {"OPENAI_API_KEY", "sk-your-key-here", ""},
      {"API_KEY", "your-api-key-goes-here-please", ""},
      {"API_KEY", "xxxxxxxxxxxxxxxxxxxxxxxx", ""},
      {"API_KEY", "aaaaaaaaaaaaaaaaaaaaaaaa", ""},
      {"API_KEY", "short", ""},
      {"LOG_LEVEL", "a8F3kQ9zL2mX7vB4nR6tY1wE", ""},  // random-looking, but not named as a secret
      {"AWS_ACCESS_KEY_ID", "AKIA1234", ""},
      {"NODE_ENV", "production", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(key_kind(c.name, c.value), c.kind) << c.name << "=" << c.value;
}

class ScanHome : public ::testing::Test {
 protected:
  void put(std::string_view rel, std::string_view text) {
    const auto path = home_.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }
  TempDir home_;
};

constexpr std::string_view kGithubToken = "ghp_0123456789abcdefghijABCDEFGHIJ012345";

TEST_F(ScanHome, FindsClaudeCodeAndMcpClientsWithServersAndKeysButNeverTheValues) {
  put(".claude/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx"}})");
  put(".claude.json", std::string(R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":")") +
                          std::string(kGithubToken) +
                          R"("}}},"projects":{"/home/a/p":{"mcpServers":{"db":{"command":"db-mcp",)"
                          R"("args":["--token=xoxb-1234567890-abcdefghij"]},"fs":{"command":"fs"}}},)"
                          R"("/home/a/q":{"mcpServers":{}}}})");
  put(".cursor/mcp.json", R"({"mcpServers":{"remote":{"url":"https://x.example/mcp",)"
                          R"("headers":{"Authorization":"Bearer )" +
                              std::string(kGithubToken) + R"("}}}})");
  put(".openclaw/openclaw.json", "{}");

  const ScanResult result = scan_agents(home_.path());
  ASSERT_EQ(result.found.size(), 3u);
  EXPECT_EQ(result.found[0].id, "claude-code");
  EXPECT_EQ(result.found[0].config, (home_.path() / ".claude/settings.json").string());
  EXPECT_EQ(result.found[0].servers, 3u);  // the user's one and the first project's two
  EXPECT_FALSE(result.found[0].is_protected);
  EXPECT_EQ(result.found[1].id, "openclaw");
  EXPECT_EQ(result.found[2].id, "mcp:cursor");
  EXPECT_EQ(result.found[2].servers, 1u);
  EXPECT_EQ(result.found[2].name_en, "Your Cursor assistant");

  const std::string printed = canonical_json(scan_result_json(result));
  EXPECT_EQ(printed.find(kGithubToken), std::string::npos);
  EXPECT_EQ(printed.find("AbCdEfGhIjKlMnOp"), std::string::npos);
  EXPECT_EQ(printed.find("abcdefghij"), std::string::npos);
  ASSERT_EQ(result.keys.size(), 4u);
  const std::string fp = sha256_hex(kGithubToken).substr(0, 8);
  EXPECT_EQ(canonical_json(scan_result_json(ScanResult{{}, {result.keys[1]}})),
            R"({"found":[],"keys":[{"file":")" + (home_.path() / ".claude.json").string() + R"(","fingerprint":")" +
                fp + R"(","kind":"github-token","name":"GITHUB_TOKEN"}]})");
  EXPECT_EQ(result.keys[0].name, "ANTHROPIC_API_KEY");
  EXPECT_EQ(result.keys[2].name, "token");
  EXPECT_EQ(result.keys[2].kind, "slack-token");
  EXPECT_EQ(result.keys[3].name, "Authorization");
  EXPECT_EQ(result.keys[3].fingerprint, fp);  // the same key in another file
}

TEST_F(ScanHome, UnreadableFilesStillShowTheAgentAndNothingElse) {
  put(".claude/settings.json", "{ not json");
  put(".cursor/mcp.json", R"({"mcpServers":{"a":{},"a":{}}})");
  const ScanResult result = scan_agents(home_.path());
  ASSERT_EQ(result.found.size(), 2u);
  EXPECT_EQ(result.found[0].servers, 0u);
  EXPECT_FALSE(result.found[0].is_protected);
  EXPECT_EQ(result.found[1].servers, 0u);
  EXPECT_TRUE(result.keys.empty());
  EXPECT_TRUE(scan_agents(home_.path() / "nobody").found.empty());
}

}  // namespace
}  // namespace korva
