#pragma once
// What a hook call brings beside the tool call itself: the agent it speaks
// for, its tool-use id, a connector's pass hint and the caller's project
// folder. These belong to one decision only, so they travel with that
// decision as a value instead of waiting on the engine for the next one.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/action_kind.hpp"

namespace korva {

// The agent a call speaks for when it names no connector.
inline constexpr std::string_view kDefaultAgent = "claude-code";

// A connector agent's own description of the operation it is about to
// perform, checked against the passes the person granted.
struct PassHint {
  std::string service;
  std::string op;
  ActionKind action = ActionKind::Delete;
  // The document the operation touches, and whether it is the agent's own.
  std::optional<std::string> doc;
  bool own = false;

  friend bool operator==(const PassHint&, const PassHint&) = default;
};

struct CallContext {
  // The engine's id of the agent the call speaks for.
  std::string agent = std::string(kDefaultAgent);
  // The pre-hook's tool-use id, which binds a spend reservation to the
  // post-hook of the same call.
  std::optional<std::string> tool_use_id;
  // A connector's pass hint; none for agents that are not connectors.
  std::optional<PassHint> pass_hint;
  // The caller's project folder as a path key.
  std::optional<std::string> project_root;

  friend bool operator==(const CallContext&, const CallContext&) = default;
};

}  // namespace korva
