// Korva's entries in Claude Code's settings: how they are written, how they
// are recognised among the person's own hooks, and what adding and taking
// them out leaves of everything else.

#include "tools/korva/claude_hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

const ClaudeHookCommands kCommands = claude_hook_commands("/usr/bin/korva", "/home/ann/.local/share/Halvion/Korva");

// A settings file with members and hooks of the person's own.
constexpr std::string_view kPersonal = R"json({
  "model": "opus",
  "permissions": {"allow": ["Bash(npm test)"], "deny": ["Read(./.env)"]},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/lint-guard", "timeout": 5}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
  },
  "statusLine": {"type": "command", "command": "echo hi"}
})json";

TEST(ClaudeHooks, CommandsNameTheToolAndDataFolderByAbsolutePathQuotedForTheShell) {
  EXPECT_EQ(kCommands.pre, "/usr/bin/korva hook pre --home /home/ann/.local/share/Halvion/Korva");
  EXPECT_EQ(kCommands.prompt, "/usr/bin/korva hook prompt --home /home/ann/.local/share/Halvion/Korva");
  const ClaudeHookCommands odd = claude_hook_commands("/opt/my tools/korva", "/home/ann/it's $HOME;rm -rf ~");
  EXPECT_EQ(odd.post, "'/opt/my tools/korva' hook post --home '/home/ann/it'\\''s $HOME;rm -rf ~'");
  // The shell gives back exactly the two paths.
  const auto words = simple_command_words(odd.post);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"/opt/my tools/korva", "hook", "post", "--home",
                                              "/home/ann/it's $HOME;rm -rf ~"}));
  EXPECT_TRUE(is_korva_hook_command(odd.post));
}

TEST(ClaudeHooks, RecognisesKorvasBridgeAndNothingElse) {
  const struct {
    std::string_view command;
    bool korva;
  } cases[] = {
      {"/usr/bin/korva hook pre --home /x", true},
      {"korva hook pre", true},  // an older form that relied on PATH
      {"'/opt/a b/korva' hook post", true},
      {"/usr/local/bin/korva hook prompt && echo", true},  // not a simple command, still Korva's
      {"/usr/local/bin/korva hook pre|tee /tmp/log", true},
      {"my-korva hook pre && echo", false},
      {"echo run korva hook pre; true", false},
      {"x=$(korva hook pre)", false},
      {"'/opt/unclosed/korva hook pre && x", false},
      {"/usr/bin/korva scan", false},
      {"/usr/bin/korvad hook pre", false},
      {"/usr/bin/notkorva hook pre", false},
      {"echo korva", false},
      {"~/bin/lint-guard", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_korva_hook_command(c.command), c.korva) << c.command;
}

TEST(ClaudeHooks, AddingKeepsEveryOtherMemberAndHookAndIsCurrentAfterwards) {
  const Json before = parsed(kPersonal);
  ASSERT_EQ(claude_hook_state(before, kCommands), ClaudeHookState::Absent);
  EXPECT_FALSE(claude_hooks_present(before));
  auto after = with_claude_hooks(before, kCommands);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(claude_hook_state(*after, kCommands), ClaudeHookState::Current);
  EXPECT_TRUE(claude_hooks_present(*after));
  EXPECT_EQ(json_compact(*after->find("permissions")), json_compact(*before.find("permissions")));
  EXPECT_EQ(json_compact(*after->find("statusLine")), json_compact(*before.find("statusLine")));
  const Json& hooks = *after->find("hooks");
  // The person's hooks come first and stay as they were.
  EXPECT_EQ(json_compact(hooks.find("PreToolUse")->as_array()[0]),
            R"({"matcher":"Bash","hooks":[{"type":"command","command":"~/bin/lint-guard","timeout":5}]})");
  EXPECT_EQ(json_compact(hooks.find("PreToolUse")->as_array()[1]),
            R"({"matcher":"*","hooks":[{"type":"command","command":")" + kCommands.pre +
                R"(","timeout":30,"onFailure":"block"}]})");
  EXPECT_EQ(json_compact(*hooks.find("UserPromptSubmit")),
            R"([{"hooks":[{"type":"command","command":")" + kCommands.prompt +
                R"(","timeout":30,"onFailure":"block"}]}])");
  EXPECT_EQ(json_compact(*hooks.find("Stop")), json_compact(*before.find("hooks")->find("Stop")));

  // Taking them out gives the person's settings back, value for value.
  std::size_t removed = 0;
  const Json back = without_claude_hooks(*after, removed);
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(json_compact(back), json_compact(before));
}

TEST(ClaudeHooks, OlderFormsAreReplacedNotAddedTo) {
  const ClaudeHookCommands moved = claude_hook_commands("/opt/korva/bin/korva", "/home/ann/.local/share/Halvion/Korva");
  auto old = with_claude_hooks(parsed(kPersonal), moved);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(claude_hook_state(*old, kCommands), ClaudeHookState::Older);

  // A Korva entry under an event of its own, or a missing one, is older too.
  const Json partial = parsed(R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command",)"
                              R"("command":"korva hook pre","timeout":30}]}]}})");
  EXPECT_EQ(claude_hook_state(partial, kCommands), ClaudeHookState::Older);
  EXPECT_FALSE(claude_hooks_present(partial));

  auto updated = with_claude_hooks(*old, kCommands);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(claude_hook_state(*updated, kCommands), ClaudeHookState::Current);
  const std::string text = json_compact(*updated);
  EXPECT_EQ(text.find("/opt/korva/bin/korva"), std::string::npos);
  // Twice the current form is not the current form.
  const Json doubled =
      parsed(R"({"hooks":{"PreToolUse":[)" + json_compact(updated->find("hooks")->find("PreToolUse")->as_array()[1]) +
             "," + json_compact(updated->find("hooks")->find("PreToolUse")->as_array()[1]) + R"(],"PostToolUse":)" +
             json_compact(*updated->find("hooks")->find("PostToolUse")) + R"(,"UserPromptSubmit":)" +
             json_compact(*updated->find("hooks")->find("UserPromptSubmit")) + "}}");
  EXPECT_EQ(claude_hook_state(doubled, kCommands), ClaudeHookState::Older);
}

TEST(ClaudeHooks, EntriesThatWouldLetAnActionThroughNeedAnUpdate) {
  // The current entries, each edited one way.
  const std::string self = std::filesystem::canonical(KORVA_TOOL).string();
  const ClaudeHookCommands here = claude_hook_commands(self, "/home/ann/.local/share/Halvion/Korva");
  const Json current = *with_claude_hooks(parsed(kPersonal), here);
  EXPECT_EQ(claude_hooks_fault(current), std::nullopt);
  EXPECT_EQ(claude_hooks_fault(parsed(kPersonal)), std::nullopt) << "no entry of Korva's, nothing to update";

  const auto edited = [&](auto change) {
    Json out = current;
    Json& entry = out.find("hooks")->find("PostToolUse")->as_array().back().find("hooks")->as_array()[0];
    change(entry);
    return out;
  };
  const Json no_block = edited([](Json& entry) {
    Json::Object kept;
    for (const auto& m : entry.as_object()) {
      if (m.first != "onFailure") kept.push_back(m);
    }
    entry = Json(std::move(kept));
  });
  const Json continues = edited([](Json& entry) { entry.set("onFailure", Json("continue")); });
  const Json gone = edited([](Json& entry) { entry.set("command", Json("/nowhere/korva hook post --home /d")); });
  const Json bare = edited([](Json& entry) { entry.set("command", Json("korva hook post")); });
  const struct {
    const Json* settings;
    std::string_view fault;
  } cases[] = {
      {&no_block, "its hook for PostToolUse lets the action through when it cannot run (no \"onFailure\": \"block\")"},
      {&continues, "its hook for PostToolUse lets the action through when it cannot run (no \"onFailure\": \"block\")"},
      {&gone, "its hook for PostToolUse calls /nowhere/korva, which is not there to run"},
      {&bare, "its hook for PostToolUse calls korva by name, through the agent's PATH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_hooks_fault(*c.settings).value_or(""), c.fault);
    // protect-all sees the same entries as an older form to replace.
    EXPECT_EQ(claude_hook_state(*c.settings, here), ClaudeHookState::Older);
  }
}

TEST(ClaudeHooks, RemovingLeavesAGroupThatStillHoldsThePersonsHooks) {
  const Json shared = parsed(R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                             R"({"type":"command","command":"korva hook pre"},)"
                             R"({"type":"command","command":"audit-log"}]}],"Stop":[]}})");
  std::size_t removed = 0;
  const Json out = without_claude_hooks(shared, removed);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(
      json_compact(out),
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"audit-log"}]}],"Stop":[]}})");
  // Nothing of Korva's: nothing changes, not even empty lists.
  const Json none = parsed(R"({"hooks":{"Stop":[]}})");
  EXPECT_EQ(json_compact(without_claude_hooks(none, removed)), R"({"hooks":{"Stop":[]}})");
  EXPECT_EQ(removed, 0u);
}

TEST(ClaudeHooks, SettingsThatCannotBeChangedWithCertaintyAreRefused) {
  const std::string_view shapes[] = {
      R"({"hooks":[]})",
      R"({"hooks":{"PreToolUse":{}}})",
      R"({"hooks":{"PreToolUse":[{"matcher":"*"}]}})",
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":"korva hook pre"}]}})",
      R"({"hooks":{"PreToolUse":["korva hook pre"]}})",
  };
  for (std::string_view text : shapes) {
    const Json settings = parsed(text);
    EXPECT_FALSE(claude_hook_state(settings, kCommands).has_value()) << text;
    EXPECT_FALSE(with_claude_hooks(settings, kCommands).has_value()) << text;
  }
  const std::string_view unreadable[] = {
      "{\"model\":\"opus\"",  "[]", "\"x\"", "{\"a\":1,\"a\":2}", "{\"hooks\":{\"Stop\":[],\"Stop\":[]}}",
      "{\"model\":\"\xff\"}", "",
  };
  for (std::string_view text : unreadable) EXPECT_FALSE(read_settings_json(text).has_value()) << text;
  EXPECT_TRUE(read_settings_json("{}\n").has_value());
}

TEST(ClaudeHooks, WrittenTextKeepsTheFinalLineBreakAsTheOriginalHadIt) {
  const Json settings = parsed(R"({"a":[1,2.5,"x"],"b":{}})");
  EXPECT_EQ(settings_text(settings, true), "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {}\n}\n");
  EXPECT_EQ(settings_text(settings, false).back(), '}');
}

}  // namespace
}  // namespace korva
