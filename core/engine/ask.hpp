#pragma once
// An ask: a question put to the person about one agent action that the
// engine will not decide alone, with what the person is shown and the
// engine's advice. Asks are stored one per row of asks.db as compact JSON
// whose members keep the declared order below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/reason.hpp"
#include "core/model/request.hpp"
#include "core/model/script_note.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

enum class AskStatus {
  Waiting,
  Held,
  Approved,
  DeniedByUser,
  TimedOut,
  Killed,
  ParkedForBrief,
  RefusedFlood,
  Superseded,
};
inline constexpr std::array<std::string_view, 9> kAskStatusNames = {
    "waiting", "held", "approved", "denied_by_user", "timed_out", "killed", "parked_for_brief", "refused_flood",
    "superseded"};

std::string_view ask_status_name(AskStatus status);

// Approved, denied, killed, refused and superseded asks take no answer.
bool is_closed_status(AskStatus status);
// Waiting, held and parked asks: the ones a wait change accepts and the stop
// ends. A timed-out ask is neither open nor closed: it can still be answered.
bool is_open_status(AskStatus status);

enum class Suggest { Yes, No };
inline constexpr std::array<std::string_view, 2> kSuggestNames = {"yes", "no"};

enum class RecommendationReason {
  ValueFromUntrusted,
  ValueUnknown,
  OverLimit,
  ApprovedBefore,
  LowRisk,
  NewAndConsequential,
  Irreversible,
  UnreadableCommand,
  AgentWrittenScript,
};
inline constexpr std::array<std::string_view, 9> kRecommendationReasonNames = {
    "value_from_untrusted", "value_unknown", "over_limit",         "approved_before",     "low_risk",
    "new_and_consequential", "irreversible", "unreadable_command", "agent_written_script"};

// The engine's advice to the person. A default-built one advises against
// and offers no "always", so advice nobody chose never widens anything.
struct Recommendation {
  Suggest suggest = Suggest::No;
  RecommendationReason reason = RecommendationReason::ValueUnknown;

  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

// What the person is shown of the agent's call.
struct Shown {
  std::string tool;
  std::string what;
  std::string cwd;

  friend bool operator==(const Shown&, const Shown&) = default;
};

// Where one decisive value of the ask was seen before.
struct Provenance {
  std::string value;
  std::string kind;    // the Origin's wire name
  std::string source;  // the Origin's source, empty for origins without one
  std::optional<std::int64_t> receipt;  // seq of the ledger entry that recorded it

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Ask {
  std::string id;
  Request request;
  std::string action_hash;
  Tier tier = Tier::Low;
  Reason reason = Reason::RuleAsk;
  std::int64_t created_ts = 0;
  std::uint16_t created_minute = 0;
  WaitSettings wait;
  std::int64_t surface_at_ts = 0;
  AskStatus status = AskStatus::Waiting;
  Recommendation recommendation;
  bool connector_parked = false;
  std::optional<std::int64_t> answered_ts;
  std::vector<Provenance> provenance;
  std::vector<ScriptNote> script;
  Shown shown;
  // For a shell command, the SHA-256 of the whole command text. The request
  // keeps only the start of a long command in its scope, so this is what
  // ties an answer to the command that was really asked about; it travels
  // into the approvals the answer makes. Written only when present.
  std::optional<std::string> command_sha256;
  // What goes where, in words (an amount and payee, a recipient and
  // subject); empty for actions whose command or target says it. Written
  // only when not empty.
  std::string summary;

  friend bool operator==(const Ask&, const Ask&) = default;
};

// ---- JSON form ------------------------------------------------------------

// The row object: the sixteen members in declared order, absent optional
// values as null, then `command_sha256` when the ask has one.
Json ask_to_value(const Ask& ask);
// The compact text of ask_to_value: the `json` column of the ask's row.
std::string ask_json(const Ask& ask);

// Reads an ask from the object form (any order, unknown members skipped, a
// repeated one refused) or the array of the sixteen members in order.
// `answered_ts`, `provenance`, `script` and `shown` may be missing.
ReadResult<Ask> read_ask(const Json& v);
ReadResult<Ask> ask_from_json_text(std::string_view text);

Json provenance_to_value(const Provenance& provenance);
ReadResult<Provenance> read_provenance(const Json& v);
ReadResult<Recommendation> read_recommendation(const Json& v);
ReadResult<Shown> read_shown(const Json& v);
ReadResult<AskStatus> read_ask_status(const Json& v);

// ---- Walking a request's decisive values ----------------------------------

// Iterator step: the value of the next decisive param at or after `cursor`,
// in params order, moving the cursor past it; none when there is no more.
std::optional<std::string> next_decisive_value(const Request& request, std::size_t& cursor);

// All decisive values of the request in params order, duplicates kept.
std::vector<std::string> decisive_values(const Request& request);

// ---- Commands -------------------------------------------------------------

// True for the services whose requests are shell commands ("shell" and
// "unreadable-command"): answers about them are bound to the whole command.
bool is_command_service(std::string_view service);


}  // namespace korva
