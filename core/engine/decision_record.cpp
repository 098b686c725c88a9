#include "core/engine/decision_record.hpp"

#include "core/model/action_kind.hpp"
#include "core/model/reason.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {
namespace {

std::string_view outcome_kind_name(RuleOutcomeKind kind) {
  switch (kind) {
    case RuleOutcomeKind::Allow: return "allow";
    case RuleOutcomeKind::Deny: return "deny";
    case RuleOutcomeKind::Ask: return "ask";
    case RuleOutcomeKind::Park: return "pending";
  }
  return "deny";
}

}  // namespace

CanonicalJsonText decision_record(std::string_view tool, const Request& request, const RuleVerdict& verdict,
                                  const std::optional<PassCheck>& pass) {
  // The fixed part of the text is about 220 bytes; the hash is 64.
  CanonicalObject out(320 + tool.size() + request.agent_id.size() + request.service.size() +
                      (verdict.rule_id ? verdict.rule_id->size() : 0));
  out.string("action", action_kind_name(request.action));
  out.string("action_hash", action_hash(request));
  out.string("agent", request.agent_id);
  out.integer("decisive_values", static_cast<std::int64_t>(request.params.size()));
  out.object("outcome");
  if (verdict.outcome.kind == RuleOutcomeKind::Park) out.string("ask_id", verdict.outcome.note);
  out.string("kind", outcome_kind_name(verdict.outcome.kind));
  out.end();
  if (pass) {
    out.string("pass", pass->pass_id ? std::string_view(*pass->pass_id) : std::string_view());
    out.string("pass_verdict", pass_level_name(pass->level));
  }
  out.string("reason", reason_name(verdict.reason));
  if (verdict.rule_id) {
    out.string("rule", *verdict.rule_id);
  } else {
    out.null("rule");
  }
  out.string("service", request.service);
  out.string("tier", tier_name(verdict.tier));
  out.string("tool", tool);
  return std::move(out).finish();
}

}  // namespace korva
