// scan, protect-all and uninstall run as the person runs them, against a
// temporary home folder with fixture settings files and a temporary data
// folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::tree_snapshot;
using korva::testing::write_file;

constexpr std::string_view kGithubToken = "ghp_0123456789abcdefghijABCDEFGHIJ012345";

// Claude Code settings with members and hooks of the person's own, written
// the way a person's editor leaves them (not as the tool would).
constexpr std::string_view kSettings = R"json({
    "model": "opus",
    "permissions": {"allow": ["Bash(npm test)"], "deny": ["Read(./.env)"]},
    "hooks": {
        "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/lint-guard"}]}],
        "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
    },
    "cleanupPeriodDays": 30
}
)json";

class KorvaProtect : public ::testing::Test {
 protected:
  KorvaProtect() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(home() / ".claude");
  }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path settings() const { return home() / ".claude/settings.json"; }

  void put(std::string_view rel, std::string_view text) {
    const auto path = home() / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }

  ProgramRun korva(std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", home().string()}, {"KORVA_HOME", data().string()}});
  }

  // The tool's JSON output; fails the test when it is not JSON.
  Json json_of(const ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    auto v = parse_json(run.out);
    EXPECT_TRUE(v.has_value()) << run.out;
    return v ? *v : Json::object();
  }

  // "id=status" of each result, in order.
  std::vector<std::string> results(const Json& out) {
    std::vector<std::string> list;
    const Json* items = out.find("results");
    if (items == nullptr || !items->is_array()) return list;
    for (const Json& r : items->as_array()) {
      list.push_back(std::string(json_str_ref(r, "id")) + "=" + std::string(json_str_ref(r, "status")));
    }
    return list;
  }

  ClaudeHookState hook_state() {
    auto settings_json = read_settings_json(read_file(settings()));
    EXPECT_TRUE(settings_json.has_value());
    auto state = claude_hook_state(*settings_json, claude_hook_commands(KORVA_TOOL, data()));
    EXPECT_TRUE(state.has_value());
    return state.value_or(ClaudeHookState::Absent);
  }

  std::vector<Installation> installations() { return read_installations(data()); }

  TempDir root_;
};

TEST_F(KorvaProtect, ScanFindsTheFixturesAndChangesNoByte) {
  put(".claude/settings.json", kSettings);
  put(".claude.json", std::string(R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":")") +
                          std::string(kGithubToken) + R"("}}},"projects":{}})");
  put(".cursor/mcp.json", R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"b"}}})");
  const auto before = tree_snapshot(root_.path());
  const ProgramRun run = korva({"scan", "--json"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);
  EXPECT_FALSE(std::filesystem::exists(data()));
  const Json out = json_of(run);
  EXPECT_EQ(run.out.find(kGithubToken), std::string::npos);
  EXPECT_EQ(run.out.find(kGithubToken.substr(4, 20)), std::string::npos);
  EXPECT_EQ(canonical_json(*out.find("found")),
            R"([{"config":")" + settings().string() +
                R"x(","id":"claude-code","name_en":"Your coding helper (Claude Code)","protected":false,"servers":1},)x"
                R"({"config":")" +
                (home() / ".cursor/mcp.json").string() +
                R"(","id":"mcp:cursor","name_en":"Your Cursor assistant","protected":false,"servers":2}])");
  EXPECT_EQ(canonical_json(*out.find("keys")), R"([{"file":")" + (home() / ".claude.json").string() +
                                                   R"(","fingerprint":")" + sha256_hex(kGithubToken).substr(0, 8) +
                                                   R"(","kind":"github-token","name":"GITHUB_TOKEN"}])");

  // The lines for a person say the same, without the value either.
  const ProgramRun lines = korva({"scan"});
  EXPECT_EQ(lines.status, 0);
  EXPECT_NE(lines.out.find("GITHUB_TOKEN (github-token)"), std::string::npos) << lines.out;
  EXPECT_EQ(lines.out.find(kGithubToken), std::string::npos);
  EXPECT_EQ(korva({"scan", "--jsn"}).status, 2);
}

TEST_F(KorvaProtect, ProtectsClaudeCodeOnceAndUninstallGivesBackEveryByte) {
  put(".claude/settings.json", kSettings);
  ::chmod(settings().c_str(), 0640);
  put(".cursor/mcp.json", R"({"mcpServers":{}})");
  put(".openclaw/openclaw.json", "{}");

  const Json out = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(out),
            (std::vector<std::string>{"claude-code=protected", "openclaw=not-yet", "mcp:cursor=not-yet"}));
  EXPECT_TRUE(out.find("found")->as_array()[0].find("protected")->as_bool());
  EXPECT_EQ(hook_state(), ClaudeHookState::Current);

  // The person's members and hooks are all still there, values unchanged.
  auto now = read_settings_json(read_file(settings()));
  ASSERT_TRUE(now.has_value());
  std::size_t removed = 0;
  EXPECT_EQ(json_compact(without_claude_hooks(*now, removed)), json_compact(*read_settings_json(kSettings)));
  EXPECT_EQ(removed, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Registered: agents.json holds only the token's digest, the token sits
  // in its private file.
  const auto token = read_hook_token(data(), "claude-code");
  ASSERT_TRUE(token.has_value());
  const std::string agents = read_file(data() / "agents.json");
  EXPECT_NE(agents.find(sha256_hex(*token)), std::string::npos);
  EXPECT_EQ(agents.find(*token), std::string::npos);

  // The original was copied and described before it was changed.
  auto installs = installations();
  ASSERT_EQ(installs.size(), 1u);
  const Manifest& m = installs[0].manifest;
  EXPECT_EQ(m.kind, "claude-code");
  EXPECT_EQ(m.client, "claude-code");
  EXPECT_FALSE(m.fail_open);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, settings().string());
  EXPECT_EQ(m.files[0].sha256, sha256_hex(kSettings));
  EXPECT_EQ(read_file(installs[0].folder / m.files[0].backup), kSettings);
  EXPECT_NE(read_file(installs[0].folder / "manifest.json").find("\"fail_open\": false"), std::string::npos);

  // A second run changes nothing at all and says so.
  const auto before = tree_snapshot(root_.path());
  const Json again = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(again),
            (std::vector<std::string>{"claude-code=already", "openclaw=not-yet", "mcp:cursor=not-yet"}));
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  const ProgramRun undo = korva({"uninstall"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("put back " + settings().string() + " exactly as it was"), std::string::npos) << undo.out;
  EXPECT_NE(undo.out.find("removed the agent registration claude-code"), std::string::npos) << undo.out;
  EXPECT_EQ(read_file(settings()), kSettings);
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(agent_registry_from_text(read_file(data() / "agents.json")).empty());
  EXPECT_FALSE(read_hook_token(data(), "claude-code").has_value());
  // The service no longer counts an installation; the copies are kept.
  EXPECT_TRUE(installations().empty());
  EXPECT_EQ(read_file(data() / "backups-restored" / installs[0].folder.filename() / m.files[0].backup), kSettings);
  // Nothing left to undo.
  const ProgramRun nothing = korva({"uninstall", "--json"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "{\"agents\":[],\"files\":[]}\n");
}

TEST_F(KorvaProtect, UninstallAfterThePersonsEditKeepsTheEdit) {
  put(".claude/settings.json", kSettings);
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  auto edited = read_settings_json(read_file(settings()));
  ASSERT_TRUE(edited.has_value());
  edited->set("theme", "dark");
  write_file(settings(), json_pretty(*edited));

  const ProgramRun undo = korva({"uninstall", "--json"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  const Json out = json_of(undo);
  EXPECT_EQ(canonical_json(*out.find("files")), R"([{"path":")" + settings().string() + R"(","status":"cleaned"}])");
  EXPECT_EQ(canonical_json(*out.find("agents")), R"([{"id":"claude-code","status":"removed"}])");
  auto after = read_settings_json(read_file(settings()));
  ASSERT_TRUE(after.has_value());
  Json expected = *read_settings_json(kSettings);
  expected.set("theme", "dark");
  EXPECT_EQ(json_compact(*after), json_compact(expected));
}

TEST_F(KorvaProtect, SettingsThatAreNotJsonOrNotThePersonsAreLeftUntouched) {
  const struct {
    std::string_view text;
    std::string_view detail;
  } cases[] = {
      {"{\"model\": \"opus\",\n  // a comment\n}", "not valid JSON"},
      {"{\"hooks\": {}, \"hooks\": {\"PreToolUse\": []}}", "repeats a member"},
      {"{\"hooks\": {\"PreToolUse\": {}}}", "are not a list"},
      {"{\"disableAllHooks\": true}", "disableAllHooks"},
  };
  for (const auto& c : cases) {
    put(".claude/settings.json", c.text);
    const auto before = tree_snapshot(root_.path());
    const Json out = json_of(korva({"protect-all", "--json"}));
    EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=failed"}) << c.text;
    EXPECT_NE(json_str_ref(out.find("results")->as_array()[0], "detail").find(c.detail), std::string::npos)
        << canonical_json(out);
    EXPECT_EQ(tree_snapshot(root_.path()), before) << c.text;
  }

  // A file with a second hard link would be split by the rename.
  put(".claude/settings.json", kSettings);
  std::filesystem::create_hard_link(settings(), home() / "settings-copy.json");
  auto linked = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), linked);
  std::filesystem::remove(home() / "settings-copy.json");

  // A settings file (or a link's target) of another user is not written.
  put(".claude/settings.json", kSettings);
  ASSERT_EQ(::chown(settings().c_str(), 65534, 65534), 0);
  const auto before = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaProtect, ALinkedSettingsFileIsChangedWhereItLivesAndRestoredExactly) {
  put("dotfiles/claude/settings.json", kSettings);
  const auto real = home() / "dotfiles/claude/settings.json";
  std::filesystem::create_symlink("../dotfiles/claude/settings.json", settings());

  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=protected"});
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(std::filesystem::read_symlink(settings()), "../dotfiles/claude/settings.json");
  EXPECT_EQ(hook_state(), ClaudeHookState::Current);
  const auto installs = installations();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].manifest.files[0].path, settings().string());
  EXPECT_EQ(installs[0].manifest.files[0].target, std::filesystem::canonical(real).string());

  EXPECT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(read_file(real), kSettings);

  // A link into another user's file is not followed.
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  const auto before = tree_snapshot(root_.path());
  const Json out = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaProtect, AnOlderFormOfKorvasHookIsUpdatedAndTheChainUndoneToTheOriginal) {
  const std::string older = R"json({
  "hooks": {
    "PreToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "korva hook pre"}]}],
    "PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "prettier --write"}]}]
  }
}
)json";
  put(".claude/settings.json", older);
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json", "--dry-run"}))),
            std::vector<std::string>{"claude-code=needs-update"});
  EXPECT_EQ(read_file(settings()), older);

  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=needs-update"});
  EXPECT_EQ(hook_state(), ClaudeHookState::Current);
  EXPECT_EQ(read_file(settings()).find("\"korva hook pre\""), std::string::npos);
  EXPECT_NE(read_file(settings()).find("prettier --write"), std::string::npos);
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=already"});

  EXPECT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_EQ(read_file(settings()), older);
}

TEST_F(KorvaProtect, AFileTheToolCreatedIsRemovedAndADryRunWritesNothing) {
  // Claude Code is there (its folder) but has no settings file yet.
  const auto before = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json", "--dry-run"}))),
            std::vector<std::string>{"claude-code=would-protect"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=protected"});
  EXPECT_EQ(hook_state(), ClaudeHookState::Current);
  EXPECT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(KorvaProtect, ARegistrationLostSinceIsMadeAgainWithoutTouchingTheSettings) {
  put(".claude/settings.json", kSettings);
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  const std::string protected_text = read_file(settings());
  std::filesystem::remove(hook_token_path(data(), "claude-code"));
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=protected"});
  EXPECT_EQ(read_file(settings()), protected_text);
  EXPECT_TRUE(read_hook_token(data(), "claude-code").has_value());
  EXPECT_EQ(installations().size(), 2u);
  // Both installations are undone, newest first, back to the original.
  EXPECT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_EQ(read_file(settings()), kSettings);
  EXPECT_TRUE(agent_registry_from_text(read_file(data() / "agents.json")).empty());
}

}  // namespace
}  // namespace korva
