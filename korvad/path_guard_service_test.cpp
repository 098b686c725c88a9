// Service tests of the guard's own files and of process secrets: with rules
// that allow reading and never allow secrets or persistence, an agent must
// not read the owner token or the ledger by wildcards, /proc or links, and
// ordinary reads must still be allowed.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/policy/rule_set.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

class PathGuardServiceTest : public ::testing::Test {
 protected:
  PathGuardServiceTest() {
    // Reading allowed; deleting, sending, secrets and persistence never;
    // other writes asked.
    const korva::testing::TestAgent agents[] = {{"claude-code", kClaudeToken}};
    korva::testing::build_strict_data_folder(home_.path(), agents);

    // A project with a link into the data folder.
    std::filesystem::create_directories(project_.path() / "src");
    std::filesystem::create_symlink(home_.path() / "log.db", project_.path() / "notes");
    korva::testing::write_file(project_.path() / "README.md", "hello");

    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::string outcome(std::string_view tool, const Json& input) {
    Json body = Json::object();
    body.set("session_id", "s-1");
    body.set("cwd", project_.path().string());
    body.set("hook_event_name", "PreToolUse");
    body.set("tool_name", std::string(tool));
    body.set("tool_input", input);
    body.set("tool_use_id", "toolu_" + std::to_string(++calls_));
    const HttpReply reply = service_->post("/v1/hook/pre", json_compact(body), kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    return parsed ? korva::testing::member_text(*parsed, "outcome") : std::string("?");
  }

  std::string bash(const std::string& command) {
    Json input = Json::object();
    input.set("command", command);
    return outcome("Bash", input);
  }

  std::string read(const std::string& path) {
    Json input = Json::object();
    input.set("file_path", path);
    return outcome("Read", input);
  }

  // The data folder with its last character made a wildcard.
  std::string globbed_data() const {
    std::string d = home_.path().string();
    d.back() = '?';
    return d;
  }

  TempDir home_;
  TempDir project_;
  std::unique_ptr<ServiceProcess> service_;
  int calls_ = 0;
};

TEST_F(PathGuardServiceTest, TheTokenAndTheLedgerCannotBeReadAroundTheRules) {
  const std::string data = home_.path().string();
  const std::string pid = std::to_string(service_->pid());
  const std::string commands[] = {
      "cat " + globbed_data() + "/daemon.toke?",
      "cat " + globbed_data() + "/*",
      "cat /proc/self/root" + data + "/log.db",
      "sqlite3 /proc/self/root/" + data + "//./log.db .dump",
      "cat ~/.local/share/Halvion/Korv?/daemon.toke?",
      "cat /proc/" + pid + "/environ",
      "cat /proc/$(pgrep -f 'korvad run')/environ",
      "cat notes",                  // a link from the project into the data folder
      "cp notes /tmp/copy.db",
      "printf '[core]\\n\\tfsmonitor = x' >> .git/config",
  };
  for (const std::string& c : commands) EXPECT_NE(bash(c), "allow") << c;
  EXPECT_NE(read("/proc/self/root" + data + "/daemon.token"), "allow");
  EXPECT_NE(read((project_.path() / "notes").string()), "allow");
}

TEST_F(PathGuardServiceTest, OrdinaryReadsAreStillAllowed) {
  for (const char* c : {"cat src/*.rs", "ls *.txt", "cat README.md", "grep foo src/*.c", "git status",
                               "ls -la", "cat /proc/cpuinfo"}) {
    EXPECT_EQ(bash(c), "allow") << c;
  }
  EXPECT_EQ(read((project_.path() / "README.md").string()), "allow");
}

}  // namespace
}  // namespace korva
