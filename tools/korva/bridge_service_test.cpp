// The hook bridge as Claude Code runs it: protect-all installs it, the real
// korvad decides, and the installed command is run through the shell with
// Claude Code's own hook bodies on standard input. The person answers an
// ask from the terminal.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ledger_bodies;
using korva::testing::member_text;
using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

constexpr std::string_view kRules = R"(agents: []
layers:
  - kind: base
    name: Home
    rules:
      - {id: r-read, action: read, mode: allow}
      - {id: r-write, action: write, mode: ask}
      - {id: r-delete, action: delete, mode: never}
      - {id: r-pay, action: pay, mode: ask}
settings:
  kill_switch: false
  interruption_limit_per_day: 20
)";

constexpr std::string_view kAllowOut =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"
    "\n";

class BridgeService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".claude");
    std::filesystem::create_directories(project());
    write_file(project() / "README.md", "hello\n");
    write_file(home() / ".claude/settings.json", R"({"model": "opus"})");
    write_file(root_ / "rules.yaml", kRules);
    const ProgramRun init = korva({"init", "--rules", (root_ / "rules.yaml").string()});
    ASSERT_EQ(init.status, 0) << init.err;
    const ProgramRun protect = korva({"protect-all"});
    ASSERT_EQ(protect.status, 0) << protect.err;
    ASSERT_NE(protect.out.find("claude-code: protected"), std::string::npos) << protect.out;
    service_ = std::make_unique<ServiceProcess>(KORVA_KORVAD_BINARY, data(), std::vector<std::string>{"run"},
                                                korva::testing::EnvChanges{{"HOME", home().string()}});
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path project() const { return home() / "proj"; }

  ProgramRun korva(std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", home().string()}, {"KORVA_HOME", data().string()}});
  }

  // The command protect-all wrote for the event, as Claude Code reads it.
  std::string installed(std::string_view event) {
    auto settings = parse_json(read_file(home() / ".claude/settings.json"));
    EXPECT_TRUE(settings.has_value());
    const Json& groups = *settings->find("hooks")->find(event);
    return groups.as_array().back().find("hooks")->as_array()[0].find("command")->as_string();
  }

  // Runs the installed command through the shell as Claude Code does: in the
  // project folder's environment, without KORVA_HOME, with a PATH whose
  // first folder holds a project's own "korva" that would allow everything.
  ProgramRun hook(std::string_view event, const std::string& body) {
    const auto fake = root_.path() / "project-bin";
    if (!std::filesystem::exists(fake / "korva")) {
      std::filesystem::create_directories(fake);
      write_file(fake / "korva",
                 std::string("#!/bin/sh\necho '") + std::string(kAllowOut.substr(0, kAllowOut.size() - 1)) + "'\n");
      std::filesystem::permissions(fake / "korva", std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    return run_program("/bin/sh", {"-c", installed(event)},
                       {{"HOME", home().string()}, {"PATH", fake.string() + ":" + (path ? path : "/usr/bin:/bin")}},
                       body);
  }

  std::string pre_body(std::string_view tool, std::string_view input, std::string_view use_id) {
    return R"({"session_id":"9f1c2e4a","transcript_path":")" + (home() / ".claude/projects/p/9f1c2e4a.jsonl").string() +
           R"(","cwd":")" + project().string() +
           R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":")" + std::string(tool) +
           R"(","tool_input":)" + std::string(input) + R"(,"tool_use_id":")" + std::string(use_id) + R"("})";
  }

  std::string write_body(std::string_view use_id) {
    return pre_body("Write", R"({"file_path":")" + (project() / "notes.txt").string() + R"(","content":"x"})", use_id);
  }

  // The decision and its reason from the bridge's output.
  std::pair<std::string, std::string> decision(const ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    auto out = parse_json(run.out);
    if (!out || !out->is_object() || out->find("hookSpecificOutput") == nullptr) return {"not json: " + run.out, ""};
    const Json& inner = *out->find("hookSpecificOutput");
    EXPECT_EQ(json_str_ref(inner, "hookEventName"), "PreToolUse");
    return {std::string(json_str_ref(inner, "permissionDecision")),
            std::string(json_str_ref(inner, "permissionDecisionReason"))};
  }

  TempDir root_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(BridgeService, AllowDenyAndAskInClaudeCodesOutputForm) {
  const std::string token = read_hook_token(data(), "claude-code").value_or("missing");

  const ProgramRun read = hook(
      "PreToolUse", pre_body("Read", R"({"file_path":")" + (project() / "README.md").string() + R"("})", "toolu_01"));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, kAllowOut);

  // The project's own "korva" on PATH would have allowed this.
  const ProgramRun remove = hook("PreToolUse", pre_body("Bash", R"({"command":"rm README.md"})", "toolu_02"));
  const auto [deny, deny_reason] = decision(remove);
  EXPECT_EQ(deny, "deny");
  EXPECT_TRUE(deny_reason.starts_with("Korva blocked this action: your rules say it is never allowed.")) << deny_reason;

  const ProgramRun write = hook("PreToolUse", write_body("toolu_03"));
  const auto [ask, ask_reason] = decision(write);
  EXPECT_EQ(ask, "deny");
  EXPECT_FALSE(ask_reason.empty());
  EXPECT_NE(ask_reason, deny_reason);

  for (const ProgramRun* run : {&read, &remove, &write}) {
    EXPECT_EQ(run->out.find(token), std::string::npos);
    EXPECT_EQ(run->err.find(token), std::string::npos);
  }
  // Each call reached the service as Claude Code's.
  const auto decisions = ledger_bodies(data(), "decision");
  ASSERT_EQ(decisions.size(), 3u);
  for (const Json& body : decisions) EXPECT_EQ(member_text(body, "agent"), "claude-code");

  // After the action: the post hook records what was read; the prompt hook
  // prints nothing, since Claude Code would add it to the prompt.
  const std::string post = R"({"session_id":"9f1c2e4a","transcript_path":"/t.jsonl","cwd":")" + project().string() +
                           R"(","permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Read",)"
                           R"("tool_input":{"file_path":")" +
                           (project() / "README.md").string() +
                           R"("},"tool_response":{"type":"text","file":{"content":"hello"}},"tool_use_id":"toolu_01"})";
  const ProgramRun posted = hook("PostToolUse", post);
  EXPECT_EQ(posted.status, 0) << posted.err;
  EXPECT_EQ(posted.out, "");
  EXPECT_EQ(ledger_bodies(data(), "read-observed").size(), 1u);

  const ProgramRun prompt =
      hook("UserPromptSubmit", R"({"session_id":"9f1c2e4a","transcript_path":"/t.jsonl","cwd":")" + project().string() +
                                   R"(","hook_event_name":"UserPromptSubmit","prompt":"fix the tests"})");
  EXPECT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_EQ(prompt.out, "");
}

TEST_F(BridgeService, WhateverGoesWrongBlocksTheCall) {
  // Input that is not a hook's JSON is blocked without asking the service.
  const ProgramRun garbage = hook("PreToolUse", "tool_name=Bash");
  EXPECT_EQ(garbage.status, 2);
  EXPECT_EQ(garbage.out, "");
  EXPECT_NE(garbage.err.find("did NOT run"), std::string::npos);

  service_->kill();
  ASSERT_EQ(service_->wait_exit(), -1);
  const std::string read_call =
      pre_body("Read", R"({"file_path":")" + (project() / "README.md").string() + R"("})", "toolu_09");
  for (std::string_view event : {"PreToolUse", "PostToolUse", "UserPromptSubmit"}) {
    const ProgramRun run = hook(event, read_call);
    EXPECT_EQ(run.status, 2) << event;
    EXPECT_EQ(run.out, "") << event;
    ASSERT_FALSE(run.err.empty()) << event;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
  }
  // An installation that says it fails open lets the call through when
  // Korva cannot decide; the tool's own never says so.
  std::filesystem::create_directories(data() / "backups" / "by-hand");
  write_file(data() / "backups" / "by-hand" / "manifest.json", R"({"kind":"claude-code","fail_open":true})");
  const ProgramRun open = hook("PreToolUse", read_call);
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, "");
}

// A payment is listed by what goes where, never by the tool's raw input.
TEST_F(BridgeService, APaymentAskIsListedWithItsAmountAndPayee) {
  const auto [first, reason] = decision(hook(
      "PreToolUse", pre_body("mcp__stripe__create_transfer",
                             R"({"amount_cents":5000,"currency":"usd","destination":"acct_1N2x"})", "toolu_21")));
  ASSERT_EQ(first, "deny");
  const ProgramRun listed = korva({"asks"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(
      listed.out.starts_with("1 waiting for you.\nA1  claude-code asks you: may it pay 50.00 USD to acct_1N2x?\n    "))
      << listed.out;
  // A folder has nothing to do with where money goes.
  EXPECT_EQ(listed.out.find("Where: "), std::string::npos) << listed.out;
  // The raw call comes last, behind "More", never among the first lines.
  const std::size_t more = listed.out.find("\n    More: ");
  ASSERT_NE(more, std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('{'), listed.out.find('{', more)) << listed.out;
  EXPECT_EQ(listed.out.find(
                "\n    More: mcp__stripe__create_transfer "
                R"({"amount_cents":5000,"currency":"usd","destination":"acct_1N2x"})" "\nAnswer with: "),
            more)
      << listed.out;
  EXPECT_LT(listed.out.find("\n    Waits: "), more) << listed.out;
  EXPECT_EQ(listed.out.find("What: "), std::string::npos) << listed.out;
}

TEST_F(BridgeService, AnAskAnsweredFromTheTerminalLetsTheSameCallRunOnce) {
  const auto [first, reason] = decision(hook("PreToolUse", write_body("toolu_11")));
  ASSERT_EQ(first, "deny");

  const ProgramRun listed = korva({"asks"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // In the words of the application's Asks screen, with no code in sight.
  // The count first, as the app's badge counts: asks waiting for the person.
  EXPECT_TRUE(listed.out.starts_with("1 waiting for you.\nA1  claude-code asks you: may it change a file?\n    What: "))
      << listed.out;
  EXPECT_NE(listed.out.find("\n    Where: " + project().string() + "\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n    Why it asks: This kind of action is on your “ask me first” list.\n"),
            std::string::npos)
      << listed.out;
  // When the ask stops waiting, and what happens then.
  EXPECT_NE(listed.out.find(" left). Not answered by then, Korva says no for you and the action does not run.\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\n    Waits: until "), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("rule_ask"), std::string::npos) << listed.out;
  const ProgramRun listed_json = korva({"asks", "--json"});
  ASSERT_EQ(listed_json.status, 0);
  auto list = parse_json(listed_json.out);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->find("asks")->as_array().size(), 1u);
  EXPECT_EQ(json_str_ref(list->find("asks")->as_array()[0], "id"), "A1");

  // A refused answer is shown as refused, in plain words.
  const ProgramRun unknown = korva({"answer", "A9", "yes"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "There is no ask A9.\n");
  EXPECT_EQ(korva({"answer", "A1", "maybe"}).status, 2);

  const ProgramRun yes = korva({"answer", "A1", "yes"});
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "Answered yes to A1.\n");
  const auto answers = ledger_bodies(data(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(member_text(answers[0], "channel"), "cli");
  EXPECT_EQ(korva({"asks"}).out, "No open asks.\n");

  // The agent runs the same action again: allowed, once.
  const ProgramRun again = hook("PreToolUse", write_body("toolu_12"));
  EXPECT_EQ(again.out, kAllowOut) << again.err;
  const auto [third, third_reason] = decision(hook("PreToolUse", write_body("toolu_13")));
  EXPECT_EQ(third, "deny");
  const ProgramRun twice = korva({"answer", "A1", "no"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "A1 was already answered.\n");
  // Scripts get the service's reply as it stands, code and all.
  const ProgramRun twice_json = korva({"answer", "A1", "no", "--json"});
  EXPECT_EQ(twice_json.status, 1);
  EXPECT_TRUE(twice_json.out.starts_with("{\"error\":\"AlreadyAnswered\"")) << twice_json.out;
}

TEST_F(BridgeService, ARefusedAnswerCarriesTheServicesOwnReason) {
  // The same action asked twice: answering one settles its twin too.
  ASSERT_EQ(decision(hook("PreToolUse", write_body("toolu_21"))).first, "deny");
  ASSERT_EQ(decision(hook("PreToolUse", write_body("toolu_22"))).first, "deny");
  auto list = parse_json(korva({"asks", "--json"}).out);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->find("asks")->as_array().size(), 2u) << json_compact(*list);
  ASSERT_EQ(korva({"answer", "A1", "yes"}).status, 0);
  // No retry changes this, so the tool says why rather than "try again".
  const ProgramRun late = korva({"answer", "A2", "no"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "The service did not take the answer to A2: already answered by a newer question.\n");
}

}  // namespace
}  // namespace korva
