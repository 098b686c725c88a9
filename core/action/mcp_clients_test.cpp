// How far an MCP client's server list is behind the guard, read from the
// client's own file under the home folder.

#include "core/action/mcp_clients.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

// One wrapped server as a JSON object, spliced into the lists below. Its own command is npx, the
// word after "--"; env plays no part in the judgement.
constexpr std::string_view kGuarded =
    R"({"command":"/opt/bin/korva","args":["mcp-guard","--home","/d","--","npx","fs"],"env":{"A":"1"}})";

// Each case writes at most one list and asks about one client. The false cases matter as much as
// the true ones: a wholly guarded list, a wholly unguarded one and an unreadable one must all come
// out false.
TEST(McpClients, AClientIsPartlyCoveredOnlyWhenSomeButNotAllServersAreGuarded) {
  const std::string g(kGuarded);
  struct Case {
    std::string name;
    std::string file;  // relative to the home folder; empty: no file written
    std::string text;
    std::string client;
    bool partly;
  };
  // Most lists pair the guarded server a with a plain server b, so they would be true if nothing
  // else stood in the way. The HTTP server counts as unguarded because it has no command. In the
  // repeated-member case the first list alone would be partly guarded, yet the answer must be
  // false.
  const std::vector<Case> cases = {
      {"some guarded", ".cursor/mcp.json", R"({"mcpServers":{"a":)" + g + R"(,"b":{"command":"b"}}})", "cursor", true},
      {"an HTTP server beside a guarded one", ".gemini/settings.json",
       R"({"mcpServers":{"a":)" + g + R"(,"web":{"url":"https://x"}}})", "gemini", true},
      {"all guarded", ".cursor/mcp.json", R"({"mcpServers":{"a":)" + g + "}}", "cursor", false},
      {"none guarded", ".cursor/mcp.json", R"({"mcpServers":{"b":{"command":"b"}}})", "cursor", false},
      {"no servers", ".cursor/mcp.json", R"({"mcpServers":{}})", "cursor", false},
      {"guard word without the server's command", ".cursor/mcp.json",
       R"({"mcpServers":{"a":{"command":"/x/korva","args":["mcp-guard","--"]},"b":{"command":"b"}}})", "cursor",
       false},
      {"another program named like the tool's word", ".cursor/mcp.json",
       R"({"mcpServers":{"a":{"command":"/x/other","args":["mcp-guard","--","s"]},"b":{"command":"b"}}})",
       "cursor", false},
      {"JSON with comments", ".config/Code/User/mcp.json",
       "{\n  // servers\n  \"servers\": {\"a\": " + g + ", \"b\": {\"command\": \"b\"},},\n}\n", "vscode", true},
      {"comments where the client takes none", ".cursor/mcp.json",
       "{// x\n\"mcpServers\":{\"a\":" + g + ",\"b\":{\"command\":\"b\"}}}", "cursor", false},
      {"a repeated member", ".cursor/mcp.json",
       R"({"mcpServers":{"a":)" + g + R"(,"b":{"command":"b"}},"mcpServers":{}})", "cursor", false},
      {"not JSON", ".cursor/mcp.json", "\x01garbage", "cursor", false},
      {"missing file", "", "", "cursor", false},
      {"a client the tool does not know", ".zed/mcp.json",
       R"({"mcpServers":{"a":)" + g + R"(,"b":{"command":"b"}}})", "zed", false},
      {"the list in another client's file", ".cursor/mcp.json",
       R"({"mcpServers":{"a":)" + g + R"(,"b":{"command":"b"}}})", "windsurf", false},
  };
  for (const Case& c : cases) {
    // A new home for each case, so a list written by an earlier one cannot be picked up.
    TempDir home;
    if (!c.file.empty()) {
      std::filesystem::create_directories((home.path() / c.file).parent_path());
      write_file(home.path() / c.file, c.text);
    }
    EXPECT_EQ(mcp_client_partly_covered(home.path(), c.client), c.partly) << c.name;
  }
  // Without a home folder there is no list to look for, even for a known client.
  EXPECT_FALSE(mcp_client_partly_covered(std::filesystem::path(), "cursor"));
}

TEST(McpClients, WhatIsNotARegularListIsPassedOverAndALinkIsFollowed) {
  TempDir home;
  // Makes a directory at the very path of the list. It is not a regular file, so it is turned away
  // before any read.
  std::filesystem::create_directories(home.path() / ".cursor/mcp.json");
  EXPECT_FALSE(mcp_client_partly_covered(home.path(), "cursor"));
  std::filesystem::create_directories(home.path() / ".gemini");
  // An empty file is a regular one and reads without error, so here false has to come from the
  // steps after the read.
  write_file(home.path() / ".gemini/settings.json", "");
  EXPECT_FALSE(mcp_client_partly_covered(home.path(), "gemini"));
  // A FIFO in place of the list is passed over at once, never waited on.
  std::filesystem::create_directories(home.path() / ".codeium/windsurf");
  // Asserted because a missing file would also give false, and the check below would then prove
  // nothing. No process ever writes to this FIFO, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((home.path() / ".codeium/windsurf/mcp_config.json").c_str(), 0600), 0);
  EXPECT_FALSE(mcp_client_partly_covered(home.path(), "windsurf"));
  // A link to a guarded-in-part list elsewhere is read through.
  const std::filesystem::path elsewhere = home.path() / "lists/mine.json";
  std::filesystem::create_directories(elsewhere.parent_path());
  // Partly guarded on purpose: true can then only come from reading the link's target, while a
  // link passed over would give false.
  write_file(elsewhere, R"({"mcpServers":{"a":)" + std::string(kGuarded) + R"(,"b":{"command":"b"}}})");
  std::filesystem::create_directories(home.path() / ".config/Claude");
  std::filesystem::create_symlink(elsewhere, home.path() / ".config/Claude/claude_desktop_config.json");
  EXPECT_TRUE(mcp_client_partly_covered(home.path(), "claude-desktop"));
}

}  // namespace
}  // namespace korva
