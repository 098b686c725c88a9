// The agents' token files: their names, and which files the bridge accepts
// as holding a token.

#include "tools/korva/hook_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

TEST(HookToken, FileNamesKeepOnlySafeBytes) {
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"claude-code", "claude-code.token"},
      {"mcp:cursor", "mcp_cursor.token"},
      {"mcp:../../etc", "mcp_.._.._etc.token"},
      {"a/b\\c d", "a_b_c_d.token"},
      {"ü", "__.token"},  // two bytes in UTF-8, each replaced
      {"", "_.token"},
      {".", "_..token"},
      {"..", "_...token"},
      {"Agent_1.x", "Agent_1.x.token"},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_token_file_name(c.id), c.name) << c.id;
  EXPECT_EQ(hook_token_path("/d", "mcp:cursor"), std::filesystem::path("/d/hook-tokens/mcp_cursor.token"));
}

TEST(HookToken, WrittenPrivateAndReadBackExactly) {
  TempDir dir;
  const std::filesystem::path home = dir / "data";
  const std::string token(64, 'a');
  ASSERT_TRUE(write_hook_token(home, "claude-code", token).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((home / "hook-tokens").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(hook_token_path(home, "claude-code").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(hook_token_path(home, "claude-code")), token);
  EXPECT_EQ(read_hook_token(home, "claude-code"), token);
  EXPECT_EQ(read_hook_token(home, "openclaw"), std::nullopt);
  ASSERT_TRUE(remove_hook_token(home, "claude-code").has_value());
  EXPECT_EQ(read_hook_token(home, "claude-code"), std::nullopt);
  EXPECT_TRUE(remove_hook_token(home, "claude-code").has_value());
}

TEST(HookToken, RefusesFilesThatAreNotExactlyAPrivateToken) {
  TempDir dir;
  const std::filesystem::path home = dir.path();
  const std::string good(64, 'b');
  const auto path = hook_token_path(home, "claude-code");
  const struct {
    std::string text;
    unsigned mode;
  } cases[] = {
      {good + "\n", 0600},           // a line break
      {std::string(64, 'B'), 0600},  // upper-case hex
      {std::string(63, 'b'), 0600},  // too short
      {std::string(64, 'g'), 0600},  // not hex
      {good, 0644},                  // others may read it
      {good, 0620},                  // others may write it
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, c.text);
    ::chmod(path.c_str(), c.mode);
    EXPECT_EQ(read_hook_token(home, "claude-code"), std::nullopt) << c.text << " " << c.mode;
  }
  // A link to a good token file is not the agent's token file.
  const auto real = home / "elsewhere.token";
  write_file(real, good);
  ::chmod(real.c_str(), 0600);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(real, path);
  EXPECT_EQ(read_hook_token(home, "claude-code"), std::nullopt);
}

}  // namespace
}  // namespace korva
