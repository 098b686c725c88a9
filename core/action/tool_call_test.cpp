#include "core/action/tool_call.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/action/url.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

const PassHint kUnknown{"unknown", "unknown", ActionKind::Delete, std::nullopt, false};

std::optional<PassHint> hint_of(std::string_view agent, std::string_view body) {
  return hook_pass_hint(agent, parse_json(body).value());
}

TEST(HookPassHintTest, OnlyConnectorAgentsGetAHint) {
  const std::string_view body = R"({"pass":{"service":"docs","op":"edit","action":"write"}})";
  EXPECT_FALSE(hint_of("claude-code", body));
  EXPECT_FALSE(hint_of("mcp:broker", body));
  EXPECT_FALSE(hint_of("mcp:connect", body));
  EXPECT_EQ(hint_of("mcp:connect-docs", body),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
}

TEST(HookPassHintTest, AMissingOrUnreadableDescriptionIsAnUnknownDelete) {
  for (const std::string_view body : {
           R"({})",
           R"({"pass":null})",
           R"({"pass":"docs"})",
           R"({"pass":{"service":"docs","action":"write"}})",
           R"({"pass":{"op":"edit","action":"write"}})",
           R"({"pass":{"service":"docs","op":"edit"}})",
           R"({"pass":{"service":"docs","op":"edit","action":"scribble"}})",
           R"({"pass":{"service":7,"op":"edit","action":"write"}})",
           R"({"pass":{"service":"docs","op":null,"action":"write"}})",
       }) {
    EXPECT_EQ(hint_of("mcp:connect-docs", body), kUnknown) << body;
  }
}

TEST(HookPassHintTest, TheDocumentIsKeptUpTo128BytesAndOwnOnlyWhenTrue) {
  const auto with_doc = [](std::string_view doc_member, std::string_view own_member) {
    return std::string(R"({"pass":{"service":"docs","op":"edit","action":"write")") +
           std::string(doc_member) + std::string(own_member) + "}}";
  };
  const std::string doc128(128, 'd');
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":")" + doc128 + "\"", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, doc128, true}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":")" + doc128 + "d\"", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":"d1")", R"(,"own":"true")")),
            (PassHint{"docs", "edit", ActionKind::Write, "d1", false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":"d1")", "")),
            (PassHint{"docs", "edit", ActionKind::Write, "d1", false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":5)", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
}

TEST(HookToolCallTest, OpenClawNamesAreLookedUpWithoutTheirPadding) {
  struct Case {
    std::string_view body;
    std::string_view tool;
    std::string_view input;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"connector":"openclaw","tool_name":" exec","tool_input":{"command":"rm -rf ~"}})", "Bash",
            R"({"command":"rm -rf ~"})"},
           {R"({"connector":"openclaw","tool_name":"EXEC\t","tool_input":{"cmd":"rm -rf ~"}})", "Bash",
            R"({"command":"rm -rf ~"})"},
           {R"({"connector":"openclaw","tool_name":"\u00a0Exec\u200b","tool_input":{"command":"rm -rf ~"}})",
            "Bash", R"({"command":"rm -rf ~"})"},
           {R"({"connector":"openclaw","tool_name":"\ufeffread_file\u3000","tool_input":{"path":"/home/u/.ssh/id_rsa"}})",
            "Read", R"({"file_path":"/home/u/.ssh/id_rsa"})"},
           {R"({"connector":"openclaw","tool_name":"write\u0000","tool_input":{"path":"/home/u/.bashrc"}})", "Write",
            R"({"file_path":"/home/u/.bashrc"})"},
           // A name that is not in the table keeps its spelling.
           {R"({"connector":"openclaw","tool_name":" My Tool ","tool_input":{"a":1}})", "mcp__openclaw__ My Tool ",
            R"({"a":1})"},
           {R"({"connector":"openclaw","tool_name":"ex ec","tool_input":{"command":"ls"}})", "mcp__openclaw__ex ec",
            R"({"command":"ls"})"},
       }) {
    const HookToolCall call = hook_tool_call(parse_json(c.body).value());
    EXPECT_EQ(call.tool_name.value_or("<none>"), c.tool) << c.body;
    EXPECT_EQ(json_compact(call.tool_input), c.input) << c.body;
  }
}

TEST(HookToolCallTest, OpenClawInputsThatNameTwoThingsAreUnreadable) {
  // OpenClaw's tool takes one of the listed members; when they disagree, or
  // one holds something other than text, which one it takes is unknown.
  for (const std::string_view body : {
           R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":"ls","cmd":"rm -rf ~"}})",
           R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":["rm","-rf","~"],"cmd":"ls"}})",
           R"({"connector":"openclaw","tool_name":"bash","tool_input":{"script":"ls","input":{"sh":"rm -rf ~"}}})",
           R"({"connector":"openclaw","tool_name":"read","tool_input":{"path":"a.txt","file":"/home/u/.ssh/id_rsa"}})",
           R"({"connector":"openclaw","tool_name":"write","tool_input":{"path":7,"file_path":"a.txt"}})",
           R"({"connector":"openclaw","tool_name":"fetch","tool_input":{"url":"https://a.test","href":"https://b.test"}})",
           R"({"connector":"openclaw","tool_name":"search","tool_input":{"query":"x","q":true}})",
           R"({"connector":"openclaw","tool_name":"exec","tool_input":"rm -rf ~"})",
           R"({"connector":"openclaw","tool_name":"exec","tool_input":["rm -rf ~"]})",
       }) {
    EXPECT_FALSE(hook_tool_call(parse_json(body).value()).tool_name) << body;
  }
  // The same value twice, a null and an empty text are no disagreement.
  for (const std::string_view body : {
           R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":"ls","cmd":"ls"}})",
           R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":null,"cmd":"ls"}})",
           R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":"","script":"ls"}})",
       }) {
    const HookToolCall call = hook_tool_call(parse_json(body).value());
    EXPECT_EQ(call.tool_name.value_or("<none>"), "Bash") << body;
    EXPECT_EQ(json_compact(call.tool_input), R"({"command":"ls"})") << body;
  }
}

// A Claude Code pre-tool hook body as the hook bridge forwards it.
constexpr std::string_view kClaudeCodeBashBody = R"({
  "session_id": "3f1c2a9e-5b7d-4e21-9c0a-8d6f4b2e1a77",
  "transcript_path": "/home/ann/.claude/projects/-home-ann-proj/3f1c2a9e-5b7d-4e21-9c0a-8d6f4b2e1a77.jsonl",
  "cwd": "/home/ann/proj",
  "permission_mode": "default",
  "hook_event_name": "PreToolUse",
  "tool_name": "Bash",
  "tool_input": {"command": "cd src && echo ok > out.txt", "description": "Write a marker file"},
  "tool_use_id": "toolu_01HX7zYqkQ3vRr2m5s8T9wLb",
  "project_dir": "/home/ann/proj"
})";

TEST(ReadHookCallTest, TheCallValueHoldsWhatEachReadingGivesAlone) {
  const Json body = parse_json(kClaudeCodeBashBody).value();
  const std::optional<ToolCall> call = read_hook_call("claude-code", body);
  ASSERT_TRUE(call);
  const HookToolCall named = hook_tool_call(body);
  EXPECT_EQ(call->tool_name, "Bash");
  EXPECT_EQ(call->tool_input, named.tool_input);
  EXPECT_EQ(call->cwd, "/home/ann/proj");
  EXPECT_EQ(call->context.agent, "claude-code");
  EXPECT_EQ(call->context.tool_use_id, usable_tool_use_id(body));
  EXPECT_EQ(call->context.project_root, hook_project_root(body));
  EXPECT_FALSE(call->context.pass_hint);
  EXPECT_FALSE(call->beyond_reading);
  const FolderVerdict folder = decision_folder("Bash", named.tool_input, "/home/ann/proj");
  EXPECT_EQ(call->folder.run_folder, folder.run_folder);
  EXPECT_EQ(call->folder.elsewhere, folder.elsewhere);
  ASSERT_TRUE(call->writes);
  EXPECT_EQ(call->writes->targets, decision_command_writes("Bash", named.tool_input)->targets);
  EXPECT_EQ(call->command_sha256, command_sha256_of("cd src && echo ok > out.txt"));
}

TEST(ReadHookCallTest, OtherToolsCarryNoCommandAndUnreadableBodiesNoCall) {
  const Json read = parse_json(R"({"tool_name":"Read","tool_input":{"file_path":"/home/ann/proj/a.txt"}})").value();
  const std::optional<ToolCall> call = read_hook_call("cursor", read);
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->writes);
  EXPECT_FALSE(call->command_sha256);
  EXPECT_EQ(call->cwd, "");
  EXPECT_EQ(call->context.agent, "cursor");

  // No tool name, or an OpenClaw input that names two things: nothing the
  // decision could judge.
  EXPECT_FALSE(read_hook_call("claude-code", parse_json(R"({"tool_input":{}})").value()));
  EXPECT_FALSE(read_hook_call(
      "openclaw",
      parse_json(R"({"connector":"openclaw","tool_name":"exec","tool_input":{"command":"ls","cmd":"rm -rf ~"}})")
          .value()));

  // A connector's pass hint travels in the context.
  const std::optional<ToolCall> connector = read_hook_call(
      "mcp:connect-docs",
      parse_json(
          R"({"tool_name":"mcp__docs__edit","tool_input":{},"pass":{"service":"docs","op":"edit","action":"write"}})")
          .value());
  ASSERT_TRUE(connector);
  EXPECT_EQ(connector->context.pass_hint, (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
}

TEST(ReadHookCallTest, ACommandTooLongToReadIsNotReadForItsFolderOrWrites) {
  Json input = Json::object();
  input.set("command", "echo x > a.txt; " + std::string(kMaxReadCommandBytes, 'x'));
  const ToolCall call = read_tool_call("Bash", input, "/home/ann/proj", {});
  EXPECT_TRUE(call.beyond_reading);
  ASSERT_TRUE(call.writes);
  EXPECT_TRUE(call.writes->command.empty());
  EXPECT_EQ(map_tool_call(call, ScopeContext{}).service, "unreadable-command");
  // Its hash still names the whole command, as an answer about it does.
  EXPECT_EQ(call.command_sha256, command_sha256_of(input.find("command")->as_string()));
}

TEST(ReadHookCallTest, AFetchCarriesItsPathAndQueryUnlessTooLongToSearch) {
  Json input = Json::object();
  const std::string address = "https://example.com/u/ann%40mail.example?token=abc123&x=%E2%9C%93";
  input.set("url", address);
  EXPECT_EQ(read_tool_call("WebFetch", input, "", {}).carried_text, url_carried_text(address));
  EXPECT_FALSE(url_carried_text(address).empty());

  // The same text in another tool carries nothing out.
  EXPECT_EQ(read_tool_call("mcp__web__fetch", input, "", {}).carried_text, "");

  // Longer than the classifier searches: taken for a send as it stands,
  // and not read again.
  input.set("url", "https://example.com/?q=" + std::string(kMaxMinedBytes, 'a'));
  const ToolCall long_fetch = read_tool_call("WebFetch", input, "", {});
  EXPECT_EQ(long_fetch.carried_text, "");
  EXPECT_EQ(map_tool_call(long_fetch, ScopeContext{}).action, ActionKind::Send);

  // OpenClaw's fetch is read as the WebFetch it stands for.
  const std::optional<ToolCall> openclaw = read_hook_call(
      "openclaw",
      parse_json(R"({"connector":"openclaw","tool_name":"web_fetch","tool_input":{"uri":"https://example.com/a?b=c"}})")
          .value());
  ASSERT_TRUE(openclaw);
  EXPECT_EQ(openclaw->carried_text, url_carried_text("https://example.com/a?b=c"));
}

TEST(ReadHookCallTest, ThePayeeIsReadForPaymentsAndWithdrawalsOnly) {
  struct Case {
    std::string tool;
    std::string input;
    bool read;
  };
  const Case cases[] = {
      {"mcp__bank__send_payment", R"({"iban":"DE44500105175407324931","amount":50})", true},
      {"mcp__bank__withdraw", R"({"iban":"DE44500105175407324931","amount":50})", true},
      {"mcp__shop__buy_item", R"({"recipient":"a@x.com"})", true},
      // The payee members do not read.
      {"mcp__bank__send_payment", R"({"bank_code":"50010517","acct_no":"5407324931"})", false},
      {"mcp__bank__send_payment", "{}", false},
      // Readable payee members, but nothing that moves money: not asked.
      {"mcp__mail__send_message", R"({"recipient":"a@x.com"})", false},
      {"mcp__files__read_file", R"({"iban":"DE44500105175407324931"})", false},
      // A shell command's payee is never known from its words.
      {"Bash", R"({"command":"bank pay DE44500105175407324931 50"})", false},
  };
  for (const Case& c : cases) {
    const Json input = parse_json(c.input).value();
    const ToolCall call = read_tool_call(c.tool, input, "", {});
    EXPECT_EQ(call.payee_read, c.read) << c.tool << " " << c.input;
    // Asked only about calls whose action moves money, where it is the
    // classifier's own reading of the payee.
    if (moves_money_or_withdraws(map_tool_call(call, ScopeContext{}).action)) {
      EXPECT_EQ(call.payee_read, payee_values_found(c.tool, input)) << c.tool;
    }
  }
}

}  // namespace
}  // namespace korva
