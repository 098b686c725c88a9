// The person's path of README.md, run as a script on a fresh home folder:
// every command of its `sh` blocks, in order, exactly as written there,
// with Claude Code's hook called as Claude Code calls it once protect-all
// has put it in place. The commands that build (make ...) are this test's
// own build, and the desktop application is left out: it needs a screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::write_file;

// The lines of the ```sh blocks before the maintainers' part.
std::vector<std::string> person_commands(const std::string& readme) {
  const std::string person = readme.substr(0, readme.find("\n# For maintainers"));
  std::vector<std::string> out;
  std::istringstream in(person);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```sh") {
      inside = true;
    } else if (inside && line.starts_with("```")) {
      inside = false;
    } else if (inside && !line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

class ReadmePath : public ::testing::Test {
 protected:
  void TearDown() override { run_line("korva stop"); }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path project() const { return home() / "proj"; }
  std::filesystem::path data() const { return home() / ".local/share/Halvion/Korva"; }

  // The person's shell: the installed programs on PATH, no data folder
  // chosen, so the per-user default is used.
  ProgramRun run_line(const std::string& line, const std::string& input = {}) {
    const char* path = std::getenv("PATH");
    const std::string bin = std::filesystem::path(KORVA_TOOL).parent_path().string();
    return run_program("/bin/sh", {"-c", line},
                       {{"HOME", home().string()},
                        {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                        {"XDG_DATA_HOME", ""},
                        {"LOCALAPPDATA", ""}},
                       input);
  }

  // Claude Code's PreToolUse call of the installed hook.
  ProgramRun claude_pre(std::string_view tool, const std::string& input) {
    auto settings = parse_json(read_file(home() / ".claude/settings.json"));
    EXPECT_TRUE(settings.has_value());
    const Json& entry = settings->find("hooks")->find("PreToolUse")->as_array().back().find("hooks")->as_array()[0];
    EXPECT_EQ(json_str_ref(entry, "onFailure"), "block");
    const std::string body = R"({"session_id":"5b1d","transcript_path":")" + (home() / ".claude/t.jsonl").string() +
                             R"(","cwd":")" + project().string() +
                             R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":")" +
                             std::string(tool) + R"(","tool_input":)" + input + R"(,"tool_use_id":"toolu_)" +
                             std::string(tool) + R"("})";
    return run_line(entry.find("command")->as_string(), body);
  }

  static std::string decision(const ProgramRun& run) {
    auto out = parse_json(run.out);
    if (!out || !out->is_object() || out->find("hookSpecificOutput") == nullptr) return "not json: " + run.out;
    const Json& inner = *out->find("hookSpecificOutput");
    return std::string(json_str_ref(inner, "permissionDecision")) + ": " +
           std::string(json_str_ref(inner, "permissionDecisionReason"));
  }

  TempDir root_;
};

TEST_F(ReadmePath, APersonsPathFromInstallToStopRunsAsWritten) {
  const std::vector<std::string> commands = person_commands(read_file(KORVA_README));
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "korva stop") << "the path ends by stopping the service";
  std::filesystem::create_directories(home() / ".claude");
  std::filesystem::create_directories(project());
  write_file(project() / "README.md", "hello\n");

  bool protected_now = false;
  bool asked = false;
  for (const std::string& line : commands) {
    if (line.starts_with("make ") || line == "korva-app") continue;
    SCOPED_TRACE(line);
    const ProgramRun run = run_line(line);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (line == "korva start") {
      EXPECT_NE(run.out.find("Korva is running for the data folder " + data().string()), std::string::npos)
          << run.out;
    }
    if (line == "korva asks" && asked) {
      EXPECT_NE(run.out.find("A1"), std::string::npos) << run.out;
    }
    if (line != "korva protect-all" || protected_now) continue;
    protected_now = true;
    EXPECT_NE(run.out.find("claude-code: protected"), std::string::npos) << run.out;
    // The agent at work: reading is allowed, writing is asked about.
    const ProgramRun read = claude_pre("Read", R"({"file_path":")" + (project() / "README.md").string() + R"("})");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(decision(read), "allow: ");
    const ProgramRun write =
        claude_pre("Write", R"({"file_path":")" + (project() / "notes.txt").string() + R"(","content":"x"})");
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_TRUE(decision(write).starts_with("deny: Korva is waiting for the person's yes (question A1)"))
        << decision(write);
    asked = true;
  }
  EXPECT_TRUE(protected_now) << "the README's path protects the agents";
  EXPECT_FALSE(std::filesystem::exists(data() / "daemon.json"));
  // Stopped, the hook blocks with the service's own words.
  const ProgramRun blocked = claude_pre("Read", R"({"file_path":")" + (project() / "README.md").string() + R"("})");
  EXPECT_EQ(blocked.status, 2);
  EXPECT_NE(blocked.err.find("the Korva service is not running (start it with: korva start)"), std::string::npos)
      << blocked.err;
}

}  // namespace
}  // namespace korva
