// The hook bridge's answer to Claude Code for each reply of the service.

#include "tools/korva/hook_bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

// Covers the replies that count as an answer: status 200 with a known outcome and its message. The
// hook output has no form for a question, so "ask" and "pending" both come out as a deny whose
// reason carries the message. An allow carries no reason, and a deny with an empty message_en gets
// a standard sentence instead of an empty reason.
TEST(HookBridgeAnswer, PreToolUseDecisionsInClaudeCodesOutputForm) {
  const struct {
    int status;
    std::string_view body;
    std::string_view out;
  } cases[] = {
      {200, R"({"ask_id":null,"message_en":"","message_ro":"","outcome":"allow","reason":"RuleAllow"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
      {200, R"({"ask_id":null,"message_en":"No.","message_ro":"Nu.","outcome":"deny","reason":"RuleNever"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"No."}})"},
      {200, R"({"ask_id":"A1","message_en":"Asked; run it again once after their yes.","outcome":"ask"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Asked; run it again once after their yes."}})"},
      {200, R"({"ask_id":"A2","message_en":"Still waiting.","outcome":"pending"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Still waiting."}})"},
      {200, R"({"message_en":"","outcome":"deny"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Korva stopped this action. The action did NOT run."}})"},
  };
  for (const auto& c : cases) {
    const BridgeAnswer answer = bridge_answer(HookWhich::Pre, c.status, c.body);
    // A deny is still exit 0: the refusal travels in the JSON, while block is kept for replies
    // that give no decision.
    EXPECT_FALSE(answer.block) << c.body;
    EXPECT_EQ(answer.out, c.out) << c.body;
  }
}

// Each row breaks one expectation. The 403 row holds a well-formed allow, so the status must count
// as well as the body; {"outcome":"allow"} lacks message_en; true and "true" have the wrong JSON
// type for their fields.
TEST(HookBridgeAnswer, AnythingButTheExpectedReplyBlocks) {
  const struct {
    HookWhich which;
    int status;
    std::string_view body;
  } cases[] = {
      {HookWhich::Pre, 401, R"({"error":"unauthorized"})"},
      {HookWhich::Pre, 403, R"({"ask_id":null,"message_en":"x","outcome":"allow"})"},
      {HookWhich::Pre, 200, R"({"outcome":"maybe","message_en":"x"})"},
      {HookWhich::Pre, 200, R"({"outcome":"allow"})"},
      {HookWhich::Pre, 200, R"({"outcome":true,"message_en":""})"},
      {HookWhich::Pre, 200, "<html>allow</html>"},
      {HookWhich::Pre, 200, R"(["allow"])"},
      {HookWhich::Pre, 200, ""},
      {HookWhich::Post, 503, R"({"error":"rules_not_verified"})"},
      {HookWhich::Post, 200, R"({"ok":false})"},
      {HookWhich::Post, 200, R"({"ok":"true"})"},
      {HookWhich::Prompt, 500, R"({"error":"disk full"})"},
      {HookWhich::Prompt, 200, "ok"},
  };
  for (const auto& c : cases) {
    const BridgeAnswer answer = bridge_answer(c.which, c.status, c.body);
    EXPECT_TRUE(answer.block) << c.status << " " << c.body;
    EXPECT_TRUE(answer.out.empty());
    // The reason goes to standard error as one line, whatever the body held.
    EXPECT_EQ(answer.reason.find('\n'), std::string::npos);
  }
  // The line break in the given text becomes a space, so both parts stay within the one sentence.
  EXPECT_EQ(bridge_block(HookWhich::Pre, "the service cannot be reached\nsecond line").reason,
            "Korva blocked this action: the service cannot be reached second line. The action did NOT run.");
}

TEST(HookBridgeAnswer, PostAndPromptSayNothingWhenRecorded) {
  // Whatever a UserPromptSubmit hook prints becomes part of the prompt, so
  // the bridge prints nothing.
  for (HookWhich which : {HookWhich::Post, HookWhich::Prompt}) {
    const BridgeAnswer answer =
        bridge_answer(which, 200, R"({"mandate_en":null,"mandate_ro":null,"ok":true,"rejected":null})");
    EXPECT_FALSE(answer.block);
    EXPECT_TRUE(answer.out.empty());
  }
  // The word must match exactly, case included: "Pre" names no event.
  EXPECT_EQ(hook_which("pre"), HookWhich::Pre);
  EXPECT_EQ(hook_which("Pre"), std::nullopt);
  EXPECT_EQ(hook_which(""), std::nullopt);
}

}  // namespace
}  // namespace korva
