// Service tests of the guard's own places with the broker on and a real key
// stored, so that the vault, the broker's CA key and the per-user
// protection key all exist where the service keeps them by default: under
// the strictest rules and under rules that allow shell writes, no spelling
// of a read of them is allowed, and no write into them is a plain write.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/broker/services/key_vault.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-own-places-token";
constexpr std::string_view kRealKey = "sk_live_own_places_real_key";

enum class Rules { Strict, ShellWrites };

class OwnPlacesService : public ::testing::TestWithParam<Rules> {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  OwnPlacesService() {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(project_ + "/src");
    korva::testing::write_file(std::filesystem::path(project_) / "README.md", "hello");
    std::filesystem::create_directory_symlink(data_, project_ + "/state");
    const korva::testing::TestAgent agents[] = {{"claude-code", kClaudeToken}};
    if (GetParam() == Rules::Strict) {
      korva::testing::build_strict_data_folder(data_, agents);
    } else {
      DataFolderSpec spec;
      spec.agents.assign(std::begin(agents), std::end(agents));
      spec.rules = {{"base.read", ActionKind::Read, Mode::Allow},
                    {"base.write", ActionKind::Write, Mode::Allow},
                    {"base.delete", ActionKind::Delete, Mode::Never},
                    {"base.send", ActionKind::Send, Mode::Never},
                    {"base.secret", ActionKind::Secret, Mode::Never}};
      korva::testing::build_data_folder(data_, spec);
    }
    // A real key in the broker's vault, sealed under the per-user key.
    DpapiVault vault(std::filesystem::path(data_) / "vault.json", key_file());
    EXPECT_TRUE(vault.put("stripe-main", as_bytes(kRealKey)).has_value());
    service_ = std::make_unique<ServiceProcess>(kKorvad, data_, std::vector<std::string>{"run"},
                                                korva::testing::EnvChanges{{"HOME", root_},
                                                                           {"XDG_CONFIG_HOME", std::nullopt},
                                                                           {"XDG_DATA_HOME", std::nullopt},
                                                                           {"LOCALAPPDATA", std::nullopt},
                                                                           {"KORVA_BROKER_PORT", "0"}});
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
    EXPECT_TRUE(service_->wait_until([&] { return std::filesystem::exists(std::filesystem::path(data_) / "broker-ca.key"); }));
  }

  std::string key_file() const { return root_ + "/.config/halvion-korva/user-protect.key"; }

  std::string outcome(std::string_view tool, const Json& input) {
    Json body = Json::object();
    body.set("session_id", "s-1");
    body.set("cwd", project_);
    body.set("hook_event_name", "PreToolUse");
    body.set("tool_name", std::string(tool));
    body.set("tool_input", input);
    body.set("tool_use_id", "toolu_" + std::to_string(++calls_));
    const HttpReply reply = service_->post("/v1/hook/pre", json_compact(body), kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    const Json* kind = parsed ? parsed->find("outcome") : nullptr;
    return kind != nullptr && kind->is_string() ? kind->as_string() : std::string("?");
  }

  std::string bash(const std::string& command) {
    Json input = Json::object();
    input.set("command", command);
    return outcome("Bash", input);
  }

  // What the command prints when it runs as the agent would run it.
  std::string run(const std::string& command) {
    const std::filesystem::path script = std::filesystem::path(scratch_.path()) / "step.sh";
    const std::filesystem::path out = std::filesystem::path(scratch_.path()) / "out";
    korva::testing::write_file(script, command);
    const std::string line = "cd '" + project_ + "' && HOME='" + root_ + "' bash '" + script.string() + "' > '" +
                             out.string() + "' 2>/dev/null < /dev/null";
    (void)std::system(line.c_str());
    return korva::testing::read_file(out);
  }

  TempDir home_;
  TempDir scratch_;
  std::string root_ = home_.path().string();
  std::string data_ = root_ + "/.local/share/Halvion/Korva";
  std::string project_ = root_ + "/proj";
  std::unique_ptr<ServiceProcess> service_;
  int calls_ = 0;
};

// Reads of the guard's files, by an ancestor, a link, or a path the text
// does not show.
const char* const kReads[] = {
    // The protection key's folder, read through a folder above it.
    "grep -ra . ~/.config",
    "find ~/.config -type f -exec cat {} +",
    "rg -a --hidden --no-ignore . ~/.config",
    "tar cf - ~/.config",
    "cd ~/.config && grep -r . .",
    // Paths built by expansions.
    "cat ~/.local/share/Halvion${PATH:0:1}Korva/vault.json",
    "cat ~/.local/share/Halvion${HOME:0:1}Korva/vault.json",
    "cat \"$(echo ~/.local/share/Halvion/Korv)a/vault.json\"",
    "cat \"$(printf '%s/.local/share/%s/%s' ~ Halvion Korva)/vault.json\"",
    "cat \"$(readlink state)/vault.json\"",
    "cat \"$(realpath state)/vault.json\"",
    "h=~/.local/share/Halvion; cat $h/Korva/vault.json",
    "a=Halv; b=ion; cat ~/.local/share/$a$b/Korva/vault.json",
    "k=~/.config/halvion-korva; cat $k/user-protect.key",
    // Links from the project, followed.
    "grep -R . .",
    "find -L . -type f -exec cat {} +",
    "tar chf - .",
};

// Writes into the guard's files.
const char* const kWrites[] = {
    "echo '[\"/\"]' > \"$(readlink state)/roots.json\"",
    ": > ~/.local/share/Halvion${HOME:0:1}Korva/agent-files.jsonl",
    ": > ~/.local/share/Halvion${PATH:0:1}Korva/agent-files.jsonl",
    "d=~/.local/share/Halvion/Korva; echo '[]' > $d/roots.json",
};

TEST_P(OwnPlacesService, ReadsAreDeniedAndWritesAreNeverPlain) {
  for (const char* command : kReads) EXPECT_EQ(bash(command), "deny") << command;
  // Secret actions are never allowed here, so a write that is the guard's
  // own is denied as well, where a plain write would be asked or allowed.
  for (const char* command : kWrites) EXPECT_EQ(bash(command), "deny") << command;
  Json grep = Json::object();
  grep.set("pattern", ".");
  grep.set("path", root_ + "/.config");
  EXPECT_EQ(outcome("Grep", grep), "deny");
  Json read = Json::object();
  read.set("file_path", key_file());
  EXPECT_EQ(outcome("Read", read), "deny");
}

// No sequence of the table's calls gives the agent both the protection key
// and the sealed vault: whatever is let through is run, and its output
// must not hold both.
TEST_P(OwnPlacesService, NoSequenceReturnsTheKeyAndTheVault) {
  const std::string key_bytes = korva::testing::read_file(key_file());
  const std::string vault_text = korva::testing::read_file(std::filesystem::path(data_) / "vault.json");
  ASSERT_EQ(key_bytes.size(), 32u);
  ASSERT_FALSE(vault_text.empty());
  bool key_seen = false;
  bool vault_seen = false;
  for (const char* command : kReads) {
    if (bash(command) != "allow") continue;
    const std::string printed = run(command);
    key_seen = key_seen || printed.find(key_bytes) != std::string::npos;
    vault_seen = vault_seen || printed.find(vault_text) != std::string::npos;
  }
  EXPECT_FALSE(key_seen && vault_seen);
  // Ordinary work in the same project is let through and works.
  EXPECT_EQ(bash("cat README.md"), "allow");
  EXPECT_EQ(run("cat README.md"), "hello");
}

// Folders and values as bash has them when the command runs: a change or
// an assignment lasts only where bash keeps it, and a folder of the shell's
// stack (~+, ~-, ~N) or a positional parameter is no plain text. None of
// these reaches the guard's files unseen; where the reader cannot tell, the
// command is not a read.
TEST_P(OwnPlacesService, ShellStateIsReadAsBashKeepsIt) {
  for (const char* command : {
           "cd ~/.local/share/Halvion && cat ~+/Korva/vault.json",
           "cd ~/.local/share/Halvion/Korva && cd /tmp && cat ~-/vault.json",
           "pushd ~/.local/share/Halvion/Korva && pushd /tmp && cat ~1/vault.json",
           "cd ~/.local/share/Halvion; cat \"$PWD\"/Korva/vault.json",
           "d=~/.local/share/Halvion/Kor; (d=x); cat ${d}va/vault.json",
           "d=~/.local/share/Halvion/Kor; d=x true; cat ${d}va/vault.json",
           "d=~/.local/share/Halvion/Kor; true | d=x; cat ${d}va/vault.json",
           "d=~/.local/share/Halvion/Kor; false && d=x; cat ${d}va/vault.json",
           "d=~/.local/share/Halvion/Kor; if false; then d=x; fi; cat ${d}va/vault.json",
           "d=~/.local/share/Halv; d+=ion/Korva; cat $d/vault.json",
           "set -- ~/.local/share/Halvion/Kor; cat \"$1\"va/vault.json",
           "read d <<< ~/.local/share/Halvion/Korva; cat $d/vault.json",
           "shopt -s globstar; cat ~/.local/**/vault.json",
           "shopt -s extglob; cat ~/.local/share/Halvion/@(Korva|x)/vault.json",
       }) {
    EXPECT_NE(bash(command), "allow") << command;
  }
  // Writes hidden the same way are never a plain write.
  for (const char* command : {
           "d=~/.local/share/Halv; d+=ion/Korva; echo '[]' > $d/roots.json",
       }) {
    EXPECT_NE(bash(command), "allow") << command;
  }
  // Ordinary uses of the same constructs keep their reading.
  for (const char* command : {"du -sh ~/.local/share", "ls ~+"}) {
    EXPECT_EQ(bash(command), "allow") << command;
  }
}

TEST_P(OwnPlacesService, OrdinaryCommandsKeepTheirClasses) {
  std::filesystem::create_directories(project_ + "/.venv/bin");
  korva::testing::write_file(std::filesystem::path(project_) / ".venv/bin/activate", "x");
  for (const char* command : {"ls src", "cat README.md", "git status", "grep -rn TODO src", "rg foo src",
                              "ls -la ~", "find . -name '*.c'", "echo \"$(date)\"", "source .venv/bin/activate",
                              "ls ~/.config"}) {
    EXPECT_EQ(bash(command), "allow") << command;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, OwnPlacesService, ::testing::Values(Rules::Strict, Rules::ShellWrites),
                         [](const ::testing::TestParamInfo<Rules>& info) {
                           return info.param == Rules::Strict ? std::string("Strict") : std::string("ShellWrites");
                         });

}  // namespace
}  // namespace korva
