#pragma once
// The reason codes a decision carries: why an action was allowed, refused,
// asked or parked. Asks store the code that raised them, the ledger and the
// views show it by its snake_case name.

#include <array>
#include <optional>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

enum class Reason {
  KillSwitch,
  NoRule,
  RuleNever,
  RuleAsk,
  RuleAllow,
  ExceededAsk,
  ExceededDeny,
  OriginLock,
  ApprovedByMandate,
  ApprovedByAnswer,
  ApprovedOnce,
  PausedLow,
  PausedByOwner,
  ParkedForBrief,
  DaemonUnreachable,
  UnreadableCommand,
  AgentWrittenScript,
  PassDeny,
  PassAsk,
  ApprovedByPass,
  Watching,
  NoSecondHolder,
};

// Wire names in the order of the enumeration.
inline constexpr std::array<std::string_view, 22> kReasonNames = {
    "kill_switch",       "no_rule",           "rule_never",         "rule_ask",
    "rule_allow",        "exceeded_ask",      "exceeded_deny",      "origin_lock",
    "approved_by_mandate", "approved_by_answer", "approved_once",   "paused_low",
    "paused_by_owner",   "parked_for_brief",  "daemon_unreachable", "unreadable_command",
    "agent_written_script", "pass_deny",      "pass_ask",           "approved_by_pass",
    "watching",          "no_second_holder",
};

std::string_view reason_name(Reason reason);
std::optional<Reason> reason_from_name(std::string_view name);

// The wire name as a string, or (when reading) an object whose single member
// is the wire name with null as its value.
Json reason_to_value(Reason reason);
ReadResult<Reason> read_reason(const Json& v);

}  // namespace korva
