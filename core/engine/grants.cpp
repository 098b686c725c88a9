#include "core/engine/grants.hpp"

#include "core/engine/engine.hpp"

namespace korva {

std::expected<GrantTexts, std::string> grant_from_prompt(Engine&, std::string_view, std::string_view, std::int64_t,
                                                         std::int64_t) {
  return GrantTexts{};
}

std::optional<VerbLimits> verb_rule_limits(const RuleSet&, ActionKind) { return std::nullopt; }

std::string grant_summary(const GrantProposal&, std::uint8_t, std::int64_t) { return {}; }

}  // namespace korva
