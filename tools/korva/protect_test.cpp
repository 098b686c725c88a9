// scan, protect-all and uninstall run as the person runs them, against a
// temporary home folder with fixture settings files and a temporary data
// folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "core/action/agent_registry.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/agent_discovery.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/protect_claude.hpp"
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
  // A run in which an agent failed exits 1, after printing its JSON all the
  // same.
  Json json_of(const ProgramRun& run, int status = 0) {
    EXPECT_EQ(run.status, status) << run.err;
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

  // The owner key and first rules, as the person makes them before
  // protecting anything.
  void init_data() {
    const ProgramRun init = korva({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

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
  // Each agent that is not protected is told with the reason read.
  EXPECT_NE(lines.out.find("1 MCP server, not protected: Korva's hooks are not in its settings; run `korva "
                           "protect-all`\n"),
            std::string::npos)
      << lines.out;
  EXPECT_NE(lines.out.find("2 MCP servers, not protected: none of its MCP servers go through Korva's guard"),
            std::string::npos)
      << lines.out;
  EXPECT_EQ(lines.out.find(kGithubToken), std::string::npos);
  EXPECT_EQ(korva({"scan", "--jsn"}).status, 2);
}

TEST_F(KorvaProtect, ProtectsClaudeCodeOnceAndUninstallGivesBackEveryByte) {
  init_data();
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
  init_data();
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
  init_data();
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
    const Json out = json_of(korva({"protect-all", "--json"}), 1);
    EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=failed"}) << c.text;
    EXPECT_NE(json_str_ref(out.find("results")->as_array()[0], "detail").find(c.detail), std::string::npos)
        << canonical_json(out);
    EXPECT_EQ(tree_snapshot(root_.path()), before) << c.text;
  }

  // A file with a second hard link would be split by the rename.
  put(".claude/settings.json", kSettings);
  std::filesystem::create_hard_link(settings(), home() / "settings-copy.json");
  auto linked = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}), 1)), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), linked);
  std::filesystem::remove(home() / "settings-copy.json");

  // A settings file (or a link's target) of another user is not written.
  put(".claude/settings.json", kSettings);
  ASSERT_EQ(::chown(settings().c_str(), 65534, 65534), 0);
  const auto before = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}), 1)), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaProtect, ALinkedSettingsFileIsChangedWhereItLivesAndRestoredExactly) {
  init_data();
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
  const Json out = json_of(korva({"protect-all", "--json"}), 1);
  EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=failed"});
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaProtect, AnOlderFormOfKorvasHookIsUpdatedAndTheChainUndoneToTheOriginal) {
  init_data();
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

TEST_F(KorvaProtect, HooksThatWouldLetAnActionThroughAreReportedAndPutRight) {
  init_data();
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  Json settings_now = *read_settings_json(read_file(settings()));
  for (const std::string_view event : {"PreToolUse", "PostToolUse", "UserPromptSubmit"}) {
    const Json& entry =
        settings_now.find("hooks")->find(event)->as_array().back().find("hooks")->as_array()[0];
    EXPECT_EQ(json_str_ref(entry, "onFailure"), "block") << event;
  }
  // The entry as an older Korva wrote it: Claude Code lets the call through
  // when such a hook cannot start.
  Json& pre = settings_now.find("hooks")->find("PreToolUse")->as_array().back().find("hooks")->as_array()[0];
  Json::Object without;
  for (const auto& m : pre.as_object()) {
    if (m.first != "onFailure") without.push_back(m);
  }
  pre = Json(std::move(without));
  write_file(settings(), settings_text(settings_now, true));

  const ProgramRun scan = korva({"scan"});
  EXPECT_NE(scan.out.find("not protected: its hook for PreToolUse lets the action through when it cannot run"),
            std::string::npos)
      << scan.out;
  EXPECT_EQ(scan.out.find("Korva is connected"), std::string::npos) << scan.out;
  const Json scanned = json_of(korva({"scan", "--json"}));
  const Json& found = scanned.find("found")->as_array()[0];
  EXPECT_FALSE(found.find("protected")->as_bool());
  EXPECT_NE(json_str_ref(found, "needs_update"), "");

  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=needs-update"});
  EXPECT_EQ(hook_state(), ClaudeHookState::Current);
  EXPECT_TRUE(json_of(korva({"scan", "--json"})).find("found")->as_array()[0].find("protected")->as_bool());
  // Uninstall takes the member out with the rest of Korva's entries.
  ASSERT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_EQ(read_file(settings()).find("onFailure"), std::string::npos);
}

TEST_F(KorvaProtect, HooksAreNotWrittenToCallAProgramInABuildOrTemporaryFolder) {
  init_data();
  put(".claude/settings.json", kSettings);
  put(".cursor/mcp.json", R"({"mcpServers":{"a":{"command":"a"}}})");
  const auto before = tree_snapshot(root_.path());
  // The tool under test lies in the build tree.
  const ProgramRun refused = run_program(KORVA_TOOL, {"protect-all"},
                                         {{"HOME", home().string()},
                                          {"KORVA_HOME", data().string()},
                                          {"KORVA_ALLOW_BUILD_PROGRAM", ""}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "korva: the hooks would call " + std::filesystem::canonical(KORVA_TOOL).string() +
                             ", but it lies in the build folder " + std::string(KORVA_BUILD_DIR) +
                             ". Install Korva (make install) and run the installed korva protect-all, or pass "
                             "--allow-build-program to use this one anyway\n");
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  const ProgramRun asked = run_program(KORVA_TOOL, {"protect-all", "--allow-build-program"},
                                       {{"HOME", home().string()},
                                        {"KORVA_HOME", data().string()},
                                        {"KORVA_ALLOW_BUILD_PROGRAM", ""}});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.out.find("claude-code: protected"), std::string::npos) << asked.out;
  // No service runs for this folder: the person hears it now, with the way
  // to start it, rather than from the agent.
  const std::string no_service = "No Korva service answers for the data folder " + data().string() +
                                 " (no daemon.json). Start it with: korva start --home " + data().string();
  EXPECT_NE(asked.out.find(no_service + ". Until then every action of a protected agent is blocked.\n"),
            std::string::npos)
      << asked.out;
  EXPECT_NE(asked.out.find("Copies of the settings as they were are kept in " + (data() / "backups").string() +
                           "; korva uninstall puts them back.\n"),
            std::string::npos)
      << asked.out;
  // Without a service the scan never says Korva is connected: the agent is
  // set up, and every action it asks for is refused.
  const ProgramRun scan = korva({"scan"});
  EXPECT_NE(scan.out.find(no_service + ".\n"), std::string::npos) << scan.out;
  EXPECT_EQ(scan.out.find("Korva is connected"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("set up for Korva, but no Korva service answers, so its actions are refused"),
            std::string::npos)
      << scan.out;
}

TEST(ProgramPlace, ProgramsThatGoAwayAreNamedWithTheirFolder) {
  TempDir root;
  // The build folder case uses the real build tree; the others need no files.
  EXPECT_EQ(passing_program_reason("/tmp/k/bin/korva").value_or(""), "it lies in the temporary folder /tmp");
  EXPECT_EQ(passing_program_reason("/var/tmp/korva").value_or(""), "it lies in the temporary folder /var/tmp");
  EXPECT_EQ(passing_program_reason("/dev/shm/x/../korva").value_or(""), "it lies in the temporary folder /dev/shm");
  EXPECT_TRUE(passing_program_reason(root / "korva").value_or("").starts_with("it lies in the temporary folder /"));
  EXPECT_EQ(passing_program_reason(std::filesystem::canonical(KORVA_TOOL)).value_or(""),
            "it lies in the build folder " + std::string(KORVA_BUILD_DIR));
  EXPECT_EQ(passing_program_reason("/usr/local/bin/korva"), std::nullopt);
  EXPECT_EQ(passing_program_reason("/tmpfoo/korva"), std::nullopt);
}

TEST_F(KorvaProtect, AFileTheToolCreatedIsRemovedAndADryRunWritesNothing) {
  init_data();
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
  init_data();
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

// What the service reads of the data folder: the agent counted as connected
// (an installation's manifest) or registered.
bool service_sees(const std::filesystem::path& data, std::string_view id) {
  const std::string_view registry_id = id.starts_with("mcp:") ? id.substr(4) : id;
  const auto registry = agent_registry_from_text(korva::testing::read_file(data / "agents.json"));
  const bool registered = std::any_of(registry.begin(), registry.end(), [&](const Rec& r) { return r.id == registry_id; });
  return hook_client_map(data).contains(std::string(id)) || registered;
}

TEST_F(KorvaProtect, EachStepThatFailsLeavesNoTraceAndTheServiceDoesNotCountTheAgent) {
  init_data();
  // Settings with a long list of the person's own permissions: the file
  // case needs the changed file to be the only write that is large.
  std::string big = R"({"permissions": {"allow": [)";
  for (int i = 0; i < 400; ++i) big += (i ? ", " : "") + std::string("\"Bash(npm run task-") + std::to_string(i) + ")\"";
  big += "]}}\n";
  put(".claude/settings.json", big);
  // The registry's lock file is there once the service has run; it belongs
  // to the folder, not to one agent, and is never removed while others may
  // wait on it.
  write_file(agents_lock_path(data()), "");

  const struct {
    std::string_view step;
    std::filesystem::path blocker;  // a file where the step's folder must go; empty for none
    std::filesystem::path failing;  // the file whose write fails; empty for none
    bool token_folder;              // whether a token folder is there before the run
  } cases[] = {
      {"file", {}, {}, false},
      {"manifest", data() / "backups", {}, false},
      {"token", {}, data() / "hook-tokens" / "claude-code.token", true},
      {"registration", {}, agents_json_path(data()), true},
      {"registration without a token folder", {}, agents_json_path(data()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(data() / "hook-tokens");
    if (c.token_folder) std::filesystem::create_directories(data() / "hook-tokens");
    if (!c.blocker.empty()) write_file(c.blocker, "not a folder");
    const auto before = tree_snapshot(root_.path());
    ProgramRun run;
    if (c.step == "file") {
      // The settings file cannot grow past its size: the write of the
      // changed file fails, as on a full disk. The signal is ignored so the
      // write reports the failure.
      std::signal(SIGXFSZ, SIG_IGN);
      run = run_program("/usr/bin/prlimit",
                        {"--fsize=" + std::to_string(big.size() + 64), KORVA_TOOL, "protect-all", "--json"},
                        {{"HOME", home().string()}, {"KORVA_HOME", data().string()}});
      std::signal(SIGXFSZ, SIG_DFL);
    } else if (!c.failing.empty()) {
      run = run_program(KORVA_TOOL, {"protect-all", "--json"},
                        {{"HOME", home().string()},
                         {"KORVA_HOME", data().string()},
                         {"KORVA_TEST_FAIL_WRITES", c.failing.string()}});
    } else {
      run = korva({"protect-all", "--json"});
    }
    const Json out = json_of(run, 1);
    EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=failed"});
    EXPECT_EQ(tree_snapshot(root_.path()), before);
    EXPECT_FALSE(service_sees(data(), "claude-code"));
    std::filesystem::remove_all(c.blocker.empty() ? root_.path() / "none" : c.blocker);
  }
  // Nothing blocks any more: the same run protects the agent.
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), std::vector<std::string>{"claude-code=protected"});
  EXPECT_TRUE(service_sees(data(), "claude-code"));
}

TEST_F(KorvaProtect, AReadOnlySettingsFileIsReportedAndKeptAsItIs) {
  init_data();
  put(".claude/settings.json", kSettings);
  ::chmod(settings().c_str(), 0444);
  const auto before = tree_snapshot(root_.path());
  const ProgramRun run = korva({"protect-all"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("claude-code: could not be protected (" + settings().string() +
                         ": it is read-only; make it writable to protect it)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(tree_snapshot(root_.path()), before);
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(service_sees(data(), "claude-code"));
}

TEST_F(KorvaProtect, ProtectAllWaitsForRulesThatCheck) {
  put(".claude/settings.json", kSettings);
  const auto bare = tree_snapshot(root_.path());
  const ProgramRun none = korva({"protect-all"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("run `korva start` (or `korva init`) first"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find('\n'), none.err.size() - 1) << none.err;
  EXPECT_EQ(tree_snapshot(root_.path()), bare);

  // Rules signed by a key other than the folder's owner key do not count.
  init_data();
  write_file(data() / "owner.pub", std::string(64, 'a'));
  const auto before = tree_snapshot(root_.path());
  EXPECT_EQ(korva({"protect-all", "--json"}).status, 1);
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaProtect, UninstallKeepsTheRegistrationWhileAFileCannotBePutBack) {
  init_data();
  put(".claude/settings.json", kSettings);
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  // The person breaks the file by hand: Korva cannot tell its own entries.
  const std::string broken = read_file(settings()) + "}";
  write_file(settings(), broken);
  const ProgramRun undo = korva({"uninstall"});
  EXPECT_EQ(undo.status, 1);
  EXPECT_NE(undo.out.find("could not put back " + settings().string()), std::string::npos) << undo.out;
  EXPECT_NE(undo.out.find("kept the agent registration claude-code, since a settings file could not be put back"),
            std::string::npos)
      << undo.out;
  EXPECT_EQ(read_file(settings()), broken);
  EXPECT_TRUE(read_hook_token(data(), "claude-code").has_value());
  EXPECT_EQ(installations().size(), 1u);
  EXPECT_TRUE(service_sees(data(), "claude-code"));

  // Mended, the next uninstall finishes the work.
  write_file(settings(), broken.substr(0, broken.size() - 1));
  EXPECT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_EQ(read_file(settings()), kSettings);
  EXPECT_FALSE(service_sees(data(), "claude-code"));
}

TEST_F(KorvaProtect, HooksSwitchedOffElsewhereAreReportedRecordedAndNotCovered) {
  init_data();
  put(".claude/settings.json", kSettings);
  // A cloned repository ships local settings that switch every hook off.
  const std::filesystem::path project = home() / "src/cloned";
  put("src/cloned/.claude/settings.local.json", "{\r\n  \"disableAllHooks\": true\r\n}\r\n");
  put(".claude.json", R"({"numStartups": 4, "projects": {")" + project.string() +
                          R"(": {"allowedTools": [], "mcpServers": {}}, "relative/path": {}}})");
  const std::string project_file = (project / ".claude/settings.local.json").string();

  Json scanned = json_of(korva({"scan", "--json"}));
  const Json& claude = scanned.find("found")->as_array()[0];
  EXPECT_FALSE(claude.find("protected")->as_bool());
  EXPECT_EQ(canonical_json(*claude.find("hooks_off")),
            R"([{"file":")" + project_file + R"(","project":true,"reason":"disableAllHooks"}])");
  EXPECT_NE(korva({"scan"}).out.find("  not protected there: " + project_file +
                                     " turns Korva's hooks off (disableAllHooks); it belongs to the project, so Korva "
                                     "does not change it"),
            std::string::npos);

  // protect-all protects the person's own file, names the project's, and
  // never touches it.
  const std::string project_bytes = read_file(project_file);
  const Json out = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(out), std::vector<std::string>{"claude-code=protected"});
  EXPECT_NE(json_str_ref(out.find("results")->as_array()[0], "detail").find(project_file), std::string::npos);
  EXPECT_EQ(read_file(project_file), project_bytes);
  auto installs = installations();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].manifest.hooks_off, std::vector<std::string>{project_file});
  // The service counts the agent as connected but not covered.
  EXPECT_TRUE(hook_client_map(data()).contains("claude-code"));
  EXPECT_TRUE(covered_agent_ids(data()).empty());

  // Once the project's file is gone, a scan records that, and the agent is
  // covered again.
  std::filesystem::remove(project_file);
  EXPECT_TRUE(json_of(korva({"scan", "--json"})).find("found")->as_array()[0].find("protected")->as_bool());
  EXPECT_TRUE(installations()[0].manifest.hooks_off.empty());
  EXPECT_EQ(covered_agent_ids(data()), std::vector<std::string>{"claude-code"});

  // The person's own local settings switching hooks off stop protect-all
  // before it changes anything.
  EXPECT_EQ(korva({"uninstall"}).status, 0);
  put(".claude/settings.local.json", R"({"disableAllHooks": true})");
  const auto before = tree_snapshot(root_.path());
  const Json refused = json_of(korva({"protect-all", "--json"}), 1);
  EXPECT_EQ(results(refused), std::vector<std::string>{"claude-code=failed"});
  EXPECT_NE(json_str_ref(refused.find("results")->as_array()[0], "detail")
                .find((home() / ".claude/settings.local.json").string() + " turns Korva's hooks off (disableAllHooks)"),
            std::string::npos);
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST(ClaudeHookFiles, TheManagedSettingsAndFilesThatDoNotReadCountAsOff) {
  TempDir root;
  const std::filesystem::path home = root.path() / "home";
  std::filesystem::create_directories(home / ".claude");
  write_file(home / ".claude/settings.json", "{}");
  const std::filesystem::path managed = root.path() / "managed-settings.json";
  const struct {
    std::string_view managed;
    std::string_view local;
    std::string_view reason;  // of the first file found; empty when none
  } cases[] = {
      {"", "", ""},
      {R"({"allowManagedHooksOnly": true})", "", "allowManagedHooksOnly"},
      {R"({"allowManagedHooksOnly": false, "disableAllHooks": false})", "", ""},
      // Only the administrator's file can keep the user's hooks out this way.
      {"", R"({"allowManagedHooksOnly": true})", ""},
      {"", R"({"disableAllHooks": "yes"})", ""},
      {"", "{\"disableAllHooks\": true, // on\n}", "it cannot be read"},
      {"", R"({"disableAllHooks": false, "disableAllHooks": true})", "it cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.managed) + " | " + std::string(c.local));
    std::filesystem::remove(managed);
    std::filesystem::remove(home / ".claude/settings.local.json");
    if (!c.managed.empty()) write_file(managed, c.managed);
    if (!c.local.empty()) write_file(home / ".claude/settings.local.json", c.local);
    const ScanResult result = scan_agents(home, managed);
    ASSERT_EQ(result.found.size(), 1u);
    const FoundAgent& agent = result.found[0];
    if (c.reason.empty()) {
      EXPECT_TRUE(agent.hooks_off.empty());
    } else {
      ASSERT_EQ(agent.hooks_off.size(), 1u);
      EXPECT_TRUE(agent.hooks_off[0].reason.starts_with(c.reason)) << agent.hooks_off[0].reason;
      EXPECT_FALSE(agent.hooks_off[0].project);
    }
  }
}

}  // namespace
}  // namespace korva
