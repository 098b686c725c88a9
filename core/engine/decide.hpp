#pragma once
// Deciding one proposed agent action: allow, deny, ask or pending, with the
// tier, the reason and the text the agent is shown. This is the only place
// where an action is judged; every internal failure on the way ends in a
// deny, never in an allow.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/action/tool_call.hpp"
#include "core/engine/agent_messages.hpp"
#include "core/foundation/json.hpp"
#include "core/model/reason.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

struct Engine;

enum class Outcome { Allow, Deny, Ask, Pending };
inline constexpr std::array<std::string_view, 4> kOutcomeNames = {"allow", "deny", "ask", "pending"};
std::string_view outcome_name(Outcome outcome);

struct Decision {
  std::optional<std::string> ask_id;
  AgentMessage message;
  Outcome outcome = Outcome::Deny;
  Tier tier = Tier::Never;
  Reason reason = Reason::DaemonUnreachable;

  // The deny every internal failure ends in.
  static Decision internal_deny();
};

// Decides one tool call of the agent its context names, read once into the
// call value (read_tool_call or read_hook_call). `now` is Unix seconds and
// `tz_offset` the local offset in seconds. It cannot fail: failures become
// a deny with reason daemon_unreachable.
Decision engine_decide(Engine& engine, const ToolCall& call, std::int64_t now, std::int64_t tz_offset);

}  // namespace korva
