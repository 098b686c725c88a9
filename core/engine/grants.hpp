#pragma once
// Grants from the person's own words: a prompt that tells an agent to send
// to an address or pay an amount becomes short-lived mandate approvals for
// those verbs, limited to the values written, an amount ceiling, a number
// of uses and two hours; signed, logged and summarised back to the person.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/lineage_writer.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/signed_records.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

struct Engine;

// The two summaries, or neither when nothing was granted.
struct GrantTexts {
  std::optional<std::string> mandate_en;
  std::optional<std::string> mandate_ro;
};

// A grant the person's prompt makes to the agent the prompt went to. The
// prompt's values are recorded through the sink (by default stored at once).
std::expected<GrantTexts, std::string> grant_from_prompt(Engine& engine, std::string_view agent,
                                                         std::string_view session, std::string_view text,
                                                         std::int64_t now, std::int64_t offset,
                                                         const LineageSink& sink = {});

struct VerbLimits {
  std::optional<std::int64_t> amount;
  std::optional<std::uint32_t> count;

  friend bool operator==(const VerbLimits&, const VerbLimits&) = default;
};

// None when no rule for any agent, service and scope admits the verb.
std::optional<VerbLimits> verb_rule_limits(const RuleSet& rules, ActionKind verb);

// language 0 English, 1 Romanian.
std::string grant_summary(const GrantProposal& proposal, std::uint8_t language, std::int64_t offset);

}  // namespace korva
