#pragma once
// Approvals: stored permissions that let the engine allow an agent's action
// without asking again (a one-time yes bound to one action, a saved answer,
// a mandate from a grant), the saved-answer record that carries the undo
// window. This header holds the records and their JSON forms only; the
// operations on the asks store are in approvals.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

enum class ApprovalKind { Mandate, Answer, Once };
inline constexpr std::array<std::string_view, 3> kApprovalKindNames = {"mandate", "answer", "once"};

std::string_view approval_kind_name(ApprovalKind kind);

struct Approval {
  std::string id;
  ApprovalKind kind = ApprovalKind::Once;
  std::string agent_id;
  ActionKind action = ActionKind::Read;
  std::optional<std::string> service;
  std::optional<std::string> scope_prefix;
  std::vector<std::string> allowed_values;
  std::optional<std::int64_t> max_amount;
  std::optional<std::vector<std::string>> destinations;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> action_hash;
  std::optional<std::pair<std::int64_t, std::int64_t>> price_band;  // (low, high)
  std::optional<std::uint32_t> max_uses;
  // For an approval made by answering a shell command: the SHA-256 of the
  // whole command, which a request must match (see evaluate_rules). Written
  // only when present, after the thirteen declared members.
  std::optional<std::string> command_sha256;
  // The currency `max_amount` is counted in, as the person named it or as
  // the call they answered stated it: a ceiling of 50 in one currency says
  // nothing of 50 in another. Written only when present, after
  // `command_sha256`.
  std::optional<std::string> currency;

  friend bool operator==(const Approval&, const Approval&) = default;
};

// A saved answer made by "always": its approval (of kind `answer`), when it
// was made, until when it can be undone, and whether it was withdrawn.
struct AnswerRule {
  Approval approval;
  std::int64_t created_ts = 0;
  std::int64_t undoable_until = 0;
  bool revoked = false;

  friend bool operator==(const AnswerRule&, const AnswerRule&) = default;
};

// The undo window of a saved answer, in seconds.
inline constexpr std::int64_t kAnswerUndoSeconds = 86400;

// ---- JSON form ------------------------------------------------------------

// The row object: the thirteen members in declared order, absent optional
// values as null, then `command_sha256` when present.
Json approval_to_value(const Approval& approval);
// The compact text of approval_to_value: the `json` column of its row.
std::string approval_json(const Approval& approval);

Json answer_rule_to_value(const AnswerRule& rule);
std::string answer_rule_json(const AnswerRule& rule);

// Object form in any order (unknown members skipped) or the array of the
// members in declared order. `id`, `kind`, `agent_id`, `action` and
// `allowed_values` are required; `price_band` is a pair of numbers.
ReadResult<Approval> read_approval(const Json& v);
ReadResult<Approval> approval_from_json_text(std::string_view text);
// All four members are required.
ReadResult<AnswerRule> read_answer_rule(const Json& v);
ReadResult<AnswerRule> answer_rule_from_json_text(std::string_view text);

inline constexpr std::string_view kCommandSha256Key = "command_sha256";
inline constexpr std::string_view kApprovalCurrencyKey = "currency";

// The `command_sha256` member that asks and approvals carry beside their
// declared members, read with the same rules: null or absent is none, a
// repeated one is refused, anything but text is an invalid type.
std::optional<ReadError> read_command_sha256_member(const Json& v, std::optional<std::string>& out);

}  // namespace korva
