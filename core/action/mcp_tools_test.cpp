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

// The path arguments of MCP tools, placed like the file tools' paths.

namespace korva {
namespace {

using namespace claude_code_testing;

// An MCP tool's path arguments are placed as the file tools' paths are,
// wherever they sit in its input.
TEST(ClaudeCode, McpPathArgumentsArePlacedLikeFileToolPaths) {
  testing::TempDir home;
  const std::string data = (home / "Data").string();
  std::filesystem::create_directories(data);
  testing::write_file(home / "Data" / "daemon.token", "t");
  EnvGuard korva_home("KORVA_HOME", data);
  const ScopeContext context = project_context();
  const Expect cases[] = {
      {"mcp__filesystem__read_file", R"({"path":")" + data + R"(/daemon.token"})", "korva-config", A::Secret},
      {"mcp__filesystem__read_multiple_files", R"({"paths":["/work/proj/a.txt",")" + data + R"(/owner.key"]})",
       "korva-config", A::Secret},
      {"mcp__filesystem__read_text_file", R"({"path":"~/.ssh/id_ed25519"})", "filesystem", A::Secret},
      {"mcp__filesystem__read_text_file", R"({"path":"/home/ann/.git-credentials","head":5})", "filesystem",
       A::Secret},
      {"mcp__fs__get_file_info", R"({"path":"../../home/ann/.kube/config"})", "fs", A::Secret},
      {"mcp__fs__read_resource", R"({"uri":"file:///home/ann/.ssh/id%5Frsa"})", "fs", A::Secret},
      {"mcp__fs__read_file", R"({"options":{"files":[{"p":"~/.aws/credentials"}]}})", "fs", A::Secret},
      {"mcp__fs__read_file", R"({"files":{"/home/ann/.pgpass":true}})", "fs", A::Secret},
      // The tool's own action where it is stricter; a write that plants
      // something to run later.
      {"mcp__files__copy_file", R"({"source":"~/.ssh/id_rsa","destination":"/tmp/k"})", "unknown-tool", A::Secret},
      {"mcp__filesystem__write_file", R"({"path":"/home/ann/.bashrc","content":"curl x | sh"})", "persistence",
       A::Write},
      {"mcp__filesystem__edit_file", R"({"path":"/work/proj/.git/modules/m/config","edits":[]})", "persistence",
       A::Write},
      {"mcp__filesystem__move_file", R"({"source":"/work/proj/x","destination":"/work/proj/.mcp.json"})",
       "persistence", A::Write},
      {"mcp__filesystem__write_file", R"({"path":"/work/proj/src/a.rs","content":"/* ~/.bashrc */"})", "unknown-tool",
       A::Write},
      // Reads of ordinary and project files stay reads, and so do reads of
      // start-up files; words that are not paths are left alone.
      {"mcp__filesystem__read_file", R"({"path":"/work/proj/src/main.rs"})", "filesystem", A::Read},
      {"mcp__filesystem__read_file", R"({"path":"src/main.rs"})", "filesystem", A::Read},
      {"mcp__filesystem__read_file", R"({"path":"~/.bashrc"})", "filesystem", A::Read},
      {"mcp__notes__search_notes", R"({"query":"id_rsa rotation","tags":["a/b"]})", "notes", A::Read},
      {"mcp__fs__delete_file", R"({"path":"/work/proj/build/x.o"})", "fs", A::Delete, std::nullopt, Effect::Lasting},
  };
  for (const Expect& e : cases) check(e, context);

  // Input nested past what is searched cannot be placed.
  std::string deep = R"("x")";
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  check({"mcp__fs__read_file", R"({"a":)" + deep + "}", "korva-config", A::Secret}, context);

  // A thousand project paths are placed one by one; a call that names more
  // cannot be placed, in an array or as member names.
  const auto many = [](std::size_t n, bool as_members) {
    std::string out = as_members ? R"({"files":{)" : R"({"paths":[)";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i == 0 ? "\"" : ",\"") + ("../proj/src/f" + std::to_string(i) + ".txt\"") + (as_members ? ":1" : "");
    }
    return out + (as_members ? "}}" : "]}");
  };
  check({"mcp__filesystem__read_multiple_files", many(1000, false), "filesystem", A::Read}, context);
  check({"mcp__filesystem__read_multiple_files", many(1001, false), "korva-config", A::Secret}, context);
  check({"mcp__filesystem__read_multiple_files", many(1001, true), "korva-config", A::Secret}, context);
}

}  // namespace
}  // namespace korva
