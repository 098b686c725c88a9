#pragma once
// The ledger's "decision" entry: what the agent is told and why, written
// straight as its canonical text, since every decision writes one.

#include <optional>
#include <string_view>

#include "core/engine/pass_check.hpp"
#include "core/foundation/canonical_object.hpp"
#include "core/model/request.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

// The members, in canonical order: action, action_hash, agent,
// decisive_values (the number of the request's params), outcome ({kind}, and
// ask_id for a parked verdict, whose kind is "pending"), pass and
// pass_verdict when a connector's pass was checked (pass empty when it named
// none), reason, rule (null without one), service, tier and tool.
CanonicalJsonText decision_record(std::string_view tool, const Request& request, const RuleVerdict& verdict,
                                  const std::optional<PassCheck>& pass);

}  // namespace korva
