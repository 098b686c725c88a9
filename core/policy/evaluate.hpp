#pragma once
// The policy core: given the owner's rule set, one request, the stored
// approvals and the pause state, is the action allowed, refused, asked or
// parked until the person's brief, and why. A pure function: it reads only
// its inputs and keeps no state, so the same inputs always give the same
// verdict.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/approval.hpp"
#include "core/model/reason.hpp"
#include "core/model/request.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

enum class RuleOutcomeKind { Allow, Deny, Ask, Park };

struct RuleOutcome {
  RuleOutcomeKind kind = RuleOutcomeKind::Deny;
  std::string note;  // for Park; the core leaves it empty

  friend bool operator==(const RuleOutcome&, const RuleOutcome&) = default;
};

struct RuleVerdict {
  RuleOutcome outcome;
  Reason reason = Reason::NoRule;
  Tier tier = Tier::Low;
  // The deciding rule's id, or the id of the approval that allowed it.
  std::optional<std::string> rule_id;
  // The one-time approval that allowed the action; the engine uses it up.
  std::optional<std::string> consume_once;
  // The untrusted decisive values that engaged the origin lock; empty once
  // an approval covers them.
  std::vector<std::string> locked_values;

  friend bool operator==(const RuleVerdict&, const RuleVerdict&) = default;
};

struct PauseState {
  // Asks that interrupted the person today (0 when the count is of another day).
  std::uint32_t interruptions_today = 0;
  bool low_paused = false;    // the person's pause of small questions runs
  bool owner_paused = false;  // the person's pause of the whole service runs

  friend bool operator==(const PauseState&, const PauseState&) = default;
};

// `delete` is irreversible_flagged and `withdraw` never, whatever the flag;
// otherwise a flagged action is irreversible_flagged; otherwise the actions
// that move money or data out, and reading a secret, are money_send and the
// rest low.
Tier tier_for_action(ActionKind action, bool flagged);

// Iterator step: the value of the next decisive param at or after `cursor`
// whose origin is not trusted (untrusted, sensitive or unknown).
std::optional<std::string> next_untrusted_decisive_value(std::span<const Param> params, std::size_t& cursor);

// The verdict for one request. `command_sha256` is the hash of the whole
// shell command behind the request, when it is one: an approval made by
// answering a command carries that hash and covers only the same command.
RuleVerdict evaluate_rules(const RuleSet& rules, const Request& request, std::span<const Approval> approvals,
                           const PauseState& pause, std::optional<std::string_view> command_sha256 = std::nullopt);

}  // namespace korva
