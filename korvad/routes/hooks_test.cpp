#include "korvad/routes/hooks.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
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

}  // namespace
}  // namespace korva
