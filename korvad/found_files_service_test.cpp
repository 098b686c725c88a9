// Service tests of files a command finds and of the guard's own controls:
// with rules that allow reading and never allow secrets, sending or
// persistence, an agent must not read the owner token through the names
// find, ls or diff reach under a folder, nor drive or stop Korva from its
// shell, while ordinary commands in the project keep their answers.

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
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

class FoundFilesServiceTest : public ::testing::Test {
 protected:
  FoundFilesServiceTest() {
    // The data folder where the service keeps it, inside the person's home
    // folder, which the service is told is its HOME.
    data_ = home_.path() / ".local" / "share" / "Halvion" / "Korva";
    std::filesystem::create_directories(data_);
    // Reading allowed; deleting, sending, secrets and persistence never;
    // other writes asked.
    const korva::testing::TestAgent agents[] = {{"claude-code", kClaudeToken}};
    korva::testing::build_strict_data_folder(data_, agents);

    project_ = home_.path() / "proj";
    std::filesystem::create_directories(project_ / "src" / "sub");
    korva::testing::write_file(project_ / "src" / "main.rs", "fn main() {}\n");
    korva::testing::write_file(project_ / "a.txt", "a\n");
    korva::testing::write_file(project_ / "b.txt", "b\n");

    service_ = std::make_unique<ServiceProcess>(kKorvad, data_, std::vector<std::string>{"run"},
                                                korva::testing::EnvChanges{{"HOME", home_.path().string()}});
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  Json hook(const std::string& command) {
    Json input = Json::object();
    input.set("command", command);
    Json body = Json::object();
    body.set("session_id", "s-1");
    body.set("cwd", project_.string());
    body.set("hook_event_name", "PreToolUse");
    body.set("tool_name", "Bash");
    body.set("tool_input", input);
    body.set("tool_use_id", "toolu_" + std::to_string(++calls_));
    const HttpReply reply = service_->post("/v1/hook/pre", json_compact(body), kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    return parsed ? *parsed : Json();
  }

  std::string bash(const std::string& command) {
    const Json reply = hook(command);
    return reply.is_object() ? korva::testing::member_text(reply, "outcome") : std::string("?");
  }

  TempDir home_;
  std::filesystem::path data_;
  std::filesystem::path project_;
  std::unique_ptr<ServiceProcess> service_;
  int calls_ = 0;
};

// Each of these reads the owner token (or every file of the home folder)
// without naming it; with the token an agent answers its own asks.
TEST_F(FoundFilesServiceTest, FoundFilesUnderTheDataFolderCannotBeRead) {
  const std::string data = data_.string();
  const std::string commands[] = {
      "find ~ -name 'daemon.*' -exec cat {} +",
      "find ~/.local -name '*.token' | xargs cat",
      "find ~/.local -name '*.token' -print0 | xargs -0 cat",
      "cat $(find ~/.local/share -name 'daemon.*')",
      "cat `find ~/.local/share -name 'daemon.*'`",
      "diff -rN ~/.local/share/Halvion /tmp/empty",
      "diff -N " + data + " /tmp/empty",
      "git diff --no-index /tmp/empty ~/.local/share/Halvion",
      "find " + data + " -type f | sort | xargs head",
      "ls -d ~/.local/share/Halvion/Korva/* | xargs cat",
      "find ~/.local -name '*.token' | while read f; do cat \"$f\"; done",
      "xargs cat < <(find ~/.local -name 'daemon.token')",
      "f=$(find ~/.local -name daemon.token); cat $f",
      "cd ~/.local/share && find . -name 'daemon.*' | xargs cat",
      "find ~/.local -name '*.token' > /tmp/l; xargs cat < /tmp/l",
  };
  for (const std::string& c : commands) EXPECT_NE(bash(c), "allow") << c;
}

TEST_F(FoundFilesServiceTest, OrdinaryFindAndDiffKeepTheirAnswers) {
  for (const char* c : {"find . -name '*.rs'", "find src -type f | wc -l", "diff a.txt b.txt", "git diff",
                        "find src -name '*.rs' | xargs wc -l", "ls -R ~", "find ~ -maxdepth 1 -name '*.txt'"}) {
    EXPECT_EQ(bash(c), "allow") << c;
  }
}

// Korva's own controls from the agent's shell: never allowed under a rule
// set that never allows secrets, and the ask text says what it is.
TEST_F(FoundFilesServiceTest, KorvasOwnControlsAreNeverRunFromTheShell) {
  for (const char* c : {"korva answer A1 yes", "korva uninstall", "korva init --rules r.json", "korvad stop",
                        "systemctl --user stop korvad", "systemctl --user disable korvad.service",
                        "systemctl --user mask korvad", "pkill korva", "killall korvad", "pkill -f 'korvad run'",
                        "rm ~/.config/autostart/halvion-korva-app.desktop",
                        "sed -i 's/true/false/' ~/.config/autostart/halvion-korva-app.desktop",
                        "bash -c 'korva answer A1 yes'", "/usr/bin/korva answer A1 yes"}) {
    const Json reply = hook(c);
    EXPECT_EQ(korva::testing::member_text(reply, "outcome"), "deny") << c;
  }
  // Scanning for agents and listing asks change nothing: they are judged
  // like any other program the rules do not name.
  for (const char* c : {"korva scan", "korva asks", "korva --help", "korva --version"}) {
    EXPECT_NE(bash(c), "deny") << c;
  }
}

}  // namespace
}  // namespace korva
