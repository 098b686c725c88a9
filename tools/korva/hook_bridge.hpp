#pragma once
// The hook bridge's answer to Claude Code, worked out from the service's
// reply: kept apart from the input and output so it can be checked case by
// case.

#include <optional>
#include <string>
#include <string_view>

namespace korva {

enum class HookWhich { Pre, Post, Prompt };

// "pre", "post", "prompt" -> the event; none otherwise.
std::optional<HookWhich> hook_which(std::string_view word);

// What the bridge does: print `out` on standard output and end with 0, or
// block (exit 2) with the one-line `reason` on standard error.
struct BridgeAnswer {
  bool block = false;
  std::string out;     // for exit 0
  std::string reason;  // for a block
};

// The answer for the service's reply (status and body). Anything but the
// reply the route gives (status 200 and its JSON) blocks.
BridgeAnswer bridge_answer(HookWhich which, int status, std::string_view body);

// A block for a failure before any reply: the one-line text on standard
// error says what happened and that the action did not run.
BridgeAnswer bridge_block(HookWhich which, std::string_view why);

// How long the bridge may take in all, well inside the seconds Claude Code
// gives the hook.
inline constexpr int kBridgeBudgetMillis = 5000;

}  // namespace korva
