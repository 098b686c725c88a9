// Runs the built korva tool against temporary data folders and checks what
// it leaves there.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the tool
// inherits this process's environment, KORVA_HOME included.
extern char** environ;

namespace korva {
namespace {

using korva::testing::EnvGuard;
using korva::testing::TempDir;
using korva::testing::read_file;
using korva::testing::write_file;

struct ToolRun {
  // Stays -1 when the tool could not be started, and is -1 again when it did not exit normally, so
  // neither passes for a real exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with KORVA_HOME set to `home`; its output goes to files in
// `scratch`, which are read back once it has ended.
ToolRun run_korva(const std::filesystem::path& home, const std::filesystem::path& scratch,
              std::vector<std::string> args) {
  // Must come before the spawn, since the child gets the environment as it is at that moment.
  EnvGuard env("KORVA_HOME", home.string());
  const std::string out_path = (scratch / "out.txt").string();
  const std::string err_path = (scratch / "err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC matters because a test runs the tool several times with the same scratch folder:
  // without it a short output would keep the tail of a longer earlier one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{KORVA_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must be complete before this loop and stay
  // unchanged until the spawn. The list has to end with a null pointer.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  const int rc = posix_spawn(&pid, KORVA_TOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << KORVA_TOOL;
    return run;
  }
  int wstatus = 0;
  // Waiting first makes sure the output files are complete when they are read.
  waitpid(pid, &wstatus, 0);
  // WEXITSTATUS means something only after a normal exit; a tool ended by a signal gives -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

// Each test gets a fixture of its own, and so two fresh folders. The data folder is a subfolder
// that does not exist yet, which lets tests check both that init creates it and that a refused run
// does not. Rule files and captured output go to the other folder, so they never mix with what the
// tool leaves.
class KorvaInit : public ::testing::Test {
 protected:
  ToolRun korva(std::vector<std::string> args) { return run_korva(home(), scratch_.path(), std::move(args)); }
  std::filesystem::path home() const { return home_.path() / "data"; }

  // The checked payload of rules.signed.json, signed by owner.pub's key.
  RuleSetPayload current_payload() {
    auto doc = read_signed_rules_file(home());
    EXPECT_TRUE(doc.has_value());
    // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE cannot be used in a function
    // that returns a value, so an empty payload is returned before doc is dereferenced.
    if (!doc) return {};
    EXPECT_EQ(doc->pubkey, read_owner_pub(home()).value_or(""));
    auto payload = check_signed_rules(*doc);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good payload.
    EXPECT_TRUE(payload.has_value()) << payload.error().text();
    return payload ? *payload : RuleSetPayload{};
  }

  std::vector<LogEntry> ledger() {
    auto db = open_log_db(home() / "log.db");
    EXPECT_TRUE(db.has_value());
    auto entries = read_all_log_entries(*db);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<LogEntry>{};
  }

  // Returns the full path, which the tool also puts in front of a reader's error.
  std::string write_rules(std::string_view name, std::string_view text) {
    const auto path = scratch_.path() / name;
    write_file(path, text);
    return path.string();
  }

  TempDir home_;
  TempDir scratch_;
};

// The limit of 7 differs from the 20 of the built-in first rules, so finding 7 in the saved
// payload shows that the settings came from this file.
constexpr std::string_view kFamilyYaml = R"(agents: []
layers:
  - kind: base
    name: Home
    rules:
      - {id: r1, action: read, mode: allow}
      - {id: r2, action: send, mode: ask}
settings:
  kill_switch: false
  interruption_limit_per_day: 7
)";

TEST_F(KorvaInit, PreparesAnEmptyFolder) {
  const ToolRun run = korva({"init"});
  ASSERT_EQ(run.status, 0) << run.err;

  // The key: 64 hex characters, readable by the owner only, and its public half.
  struct stat st {};
  ASSERT_EQ(::stat((home() / "owner.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string seed_hex = read_file(home() / "owner.key");
  ASSERT_TRUE(is_hex64(seed_hex));
  auto key = load_owner_key(home());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(read_owner_pub(home()), key->public_key_hex());
  EXPECT_EQ(run.out.find(seed_hex), std::string::npos) << "the secret must never be printed";

  // The first rules: read allowed, withdraw never, everything else asks.
  const RuleSetPayload payload = current_payload();
  EXPECT_EQ(payload.version, 1u);
  // The first version has no earlier payload to link to.
  EXPECT_FALSE(payload.prev_hash.has_value());
  ASSERT_EQ(payload.rules.layers.size(), 1u);
  EXPECT_EQ(payload.rules.layers[0].kind, LayerKind::Base);
  for (std::size_t a = 0; a < kActionKindNames.size(); ++a) {
    const auto action = static_cast<ActionKind>(a);
    const Mode expected = action == ActionKind::Read       ? Mode::Allow
                          : action == ActionKind::Withdraw ? Mode::Never
                                                           : Mode::Ask;
    // The built-in set has one rule per action, so each action is looked up by itself; a missing
    // rule would show under its name.
    EXPECT_EQ(loosest_base_mode(payload.rules.layers, action), expected) << kActionKindNames[a];
  }
  EXPECT_EQ(read_rules_history(home()).size(), 1u);

  const auto entries = ledger();
  // Creating the key leaves no ledger entry; the one entry comes from saving the rules.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "rule-change");
  EXPECT_NE(run.out.find("saved rules version 1"), std::string::npos) << run.out;
}

TEST_F(KorvaInit, RunningAgainChangesNothing) {
  ASSERT_EQ(korva({"init"}).status, 0);
  const std::string key = read_file(home() / "owner.key");
  const std::string pub = read_file(home() / "owner.pub");
  const std::string current = read_file(home() / "rules.signed.json");
  const std::string history = read_file(home() / "rules.history.jsonl");

  // With valid rules in place and no --rules, init returns before it opens log.db or saves. The
  // files are compared byte for byte, so even a fresh signature over the same rules would show.
  const ToolRun again = korva({"init"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("rules in place: version 1"), std::string::npos) << again.out;
  EXPECT_EQ(read_file(home() / "owner.key"), key);
  EXPECT_EQ(read_file(home() / "owner.pub"), pub);
  EXPECT_EQ(read_file(home() / "rules.signed.json"), current);
  EXPECT_EQ(read_file(home() / "rules.history.jsonl"), history);
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(KorvaInit, SavesRulesFromYamlAndJsonFilesAsNextVersions) {
  const std::string yaml = write_rules("family.yaml", kFamilyYaml);
  const ToolRun first = korva({"init", "--rules", yaml});
  ASSERT_EQ(first.status, 0) << first.err;
  RuleSetPayload p1 = current_payload();
  EXPECT_EQ(p1.version, 1u);
  EXPECT_EQ(p1.rules.layers.at(0).name, "Home");
  EXPECT_EQ(p1.rules.settings.interruption_limit_per_day, 7u);

  // The same rules again: nothing new is saved.
  const ToolRun same = korva({"init", "--rules", yaml});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("rules unchanged"), std::string::npos) << same.out;
  EXPECT_EQ(current_payload().version, 1u);

  // Other rules, in JSON: version 2, linked to version 1.
  const std::string json = write_rules(
      "strict.json",
      R"({"agents":[],"layers":[{"kind":"base","name":"Strict","rules":[{"id":"all","mode":"never"}]}],)"
      R"("settings":{"kill_switch":true,"interruption_limit_per_day":1}})");
  // Also covers the --rules=FILE spelling, where the run above passed the file as a separate
  // argument.
  const ToolRun second = korva({"init", "--rules=" + json});
  ASSERT_EQ(second.status, 0) << second.err;
  const RuleSetPayload p2 = current_payload();
  EXPECT_EQ(p2.version, 2u);
  const auto history = read_rules_history(home());
  ASSERT_EQ(history.size(), 2u);
  // The link is the SHA-256 of the earlier payload's text exactly as the history holds it.
  EXPECT_EQ(p2.prev_hash, sha256_hex(history[0].payload));
  // The JSON file asks for kill_switch true, but init turns it off before saving: a rules file
  // cannot switch it on.
  EXPECT_FALSE(p2.rules.settings.kill_switch);
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(KorvaInit, ReportsReaderAndSaveErrorsWithoutTouchingTheFolder) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;  // what stderr must hold after "<file>: "
  };
  const Case cases[] = {
      {"bad.yaml", "agents: []\nlayers:\n  - kind: base\n    name: B\n    rules:\n      - id: r1\n        mode: Allow\n",
       "layers[0].rules[0].mode: unknown variant `Allow`, expected one of `allow`, `ask`, `never` at line 7 column 15"},
      {"bad.json", R"({"agents":[],"layers":[],"settings":{"kill_switch":"no"}})",
       "invalid type: string \"no\", expected a boolean"},
  };
  for (const Case& c : cases) {
    const std::string file = write_rules(c.name, c.text);
    const ToolRun run = korva({"init", "--rules", file});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(file + ": " + std::string(c.error)), std::string::npos) << run.err;
    // Holds because init reads the rules file before it creates the data folder.
    EXPECT_FALSE(std::filesystem::exists(home())) << "nothing may be created for " << c.name;
  }

  // A rule set that reads but that saving refuses: the save's own error.
  const std::string widens = write_rules("widens.yaml", R"(agents: []
layers:
  - {kind: base, name: B, rules: [{id: r1, action: read, mode: allow}]}
  - {kind: space, name: Family, rules: [{id: r2, action: send, mode: allow}]}
settings: {kill_switch: false, interruption_limit_per_day: 3}
)");
  // This file parses, so init goes on to create the folder and the key before the save refuses the
  // send rule of the Family layer. That is why only the absence of rules.signed.json is checked
  // below, not that of the folder.
  const ToolRun run = korva({"init", "--rules", widens});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(R"(Widens { layer: "Family", rule_id: "r2", action: "send" })"), std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(home() / "rules.signed.json"));
}

TEST_F(KorvaInit, NeverReplacesAnUnusableOwnerKey) {
  // The folder is made by hand because the bad key has to be there before the tool first runs.
  std::filesystem::create_directories(home());
  write_file(home() / "owner.key", "not a key");
  const ToolRun run = korva({"init"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a usable key"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(home() / "owner.key"), "not a key");
  // The key is settled before any rules are saved, so a run that stops at the key leaves no rules
  // file.
  EXPECT_FALSE(std::filesystem::exists(home() / "rules.signed.json"));
}

TEST_F(KorvaInit, ReplacesRulesThatFailTheirCheckWithTheNextVersion) {
  ASSERT_EQ(korva({"init"}).status, 0);
  // Taken before the edit, so that the link checked at the end is to the good payload and not to
  // the edited one.
  const std::string v1_payload = read_signed_rules_file(home())->payload;

  // Someone edits the signed file: its signature no longer holds.
  std::string text = read_file(home() / "rules.signed.json");
  // The payload is JSON text held in a JSON string, so its quotes are escaped in the file. The
  // bytes sought are \"ask\", 7 in all, which is the count replaced below. The edited file still
  // reads as a signed document, so the signature check is what turns it down.
  const auto at = text.find("\\\"ask\\\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 7, "\\\"allow\\\"");
  write_file(home() / "rules.signed.json", text);

  const ToolRun run = korva({"init"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Rules that fail their check are no error for init: it names the problem on standard output and
  // saves the first rule set again as a new version.
  EXPECT_NE(run.out.find("BadSignature"), std::string::npos) << run.out;
  const RuleSetPayload payload = current_payload();
  EXPECT_EQ(payload.version, 2u) << "numbering goes on from the last good version";
  EXPECT_EQ(payload.prev_hash, sha256_hex(v1_payload));
}

TEST_F(KorvaInit, RefusesABadCommandLine) {
  // A wrong command line ends with 2, apart from the 1 of a run that failed. In {"init",
  // "--rules"} the option is last and has no file after it, so it falls through to the usage text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"frobnicate"}, {"scan", "--force"}, {"hook"}, {"hook", "pre", "--home"},
        {"answer", "A1"}, {"init", "--rules"}, {"init", "--force"}}) {
    EXPECT_EQ(korva(args).status, 2);
  }
  // Checked after all the runs: none of these command lines may create the data folder.
  EXPECT_FALSE(std::filesystem::exists(home()));
}

}  // namespace
}  // namespace korva
