#pragma once
// The texts an agent reads after each decision, in English and Romanian.
// They say what happened, that the action did not run when it did not, and
// what the agent should do next. Every text is built fresh on each call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/model/reason.hpp"

namespace korva {

// Which text the agent gets; the numbering is fixed.
enum class AgentMessageKind : std::uint8_t {
  Refused = 0,           // worded by the reason
  UntrustedValues = 1,   // values with their labels
  WaitingForYes = 2,     // ask id
  WaitingPersistence = 3,  // ask id
  WaitingUnreadable = 4,   // ask id
  WaitingScript = 5,       // ask id
  ScriptRefused = 6,
  ParkedForBrief = 7,  // ask id
  PersonSaidNo = 8,
  NoAnswerInTime = 9,
  KillSwitch = 10,
  TooManyOpenAsks = 11,
  AgentStopped = 12,
  ServiceNotRunning = 13,
  RulesNotVerified = 14,
  InternalError = 15,
  None = 16,
  WaitingOwnControls = 17,  // ask id
  WaitingUntrusted = 18,    // ask id, values with their labels
  UnseenValues = 19,        // values with their labels, none seen anywhere
};

// A message kind with the data its text needs. Only the members its kind
// uses are read.
struct AgentMessage {
  AgentMessageKind kind = AgentMessageKind::None;
  Reason reason = Reason::NoRule;
  std::vector<std::string> values;
  std::vector<std::string> labels;
  std::string ask_id;

  static AgentMessage refused(Reason reason);
  static AgentMessage untrusted(std::vector<std::string> values, std::vector<std::string> labels);
  // A refusal about values Korva has seen nowhere: the agent is told the
  // person did not give them, never that they came from a page or a file.
  static AgentMessage unseen(std::vector<std::string> values, std::vector<std::string> labels);
  // An open ask about values the person did not give: the agent is told the
  // ask waits, not that the action was stopped for good.
  static AgentMessage untrusted_waiting(std::vector<std::string> values, std::vector<std::string> labels,
                                        std::string ask_id);
  static AgentMessage with_ask(AgentMessageKind kind, std::string ask_id);
  static AgentMessage plain(AgentMessageKind kind);

  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

enum class Language : std::uint8_t { English = 0, Romanian = 1 };

// Romanian for 1, English for every other value.
Language language_from_code(int code);

// The text of a message; empty for kind 16.
std::string agent_message(Language language, const AgentMessage& message);

// The snake_case wire name of a reason as a JSON string value.
Json reason_code_name(Reason reason);
// The CamelCase name the pre-hook reply carries.
std::string_view reason_debug_name(Reason reason);

}  // namespace korva
