#include "core/engine/pass_probe.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "core/model/request.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {
namespace {

constexpr std::string_view kProbeAgent = "pass-probe";
constexpr std::string_view kAnyService = "*";
// Noon: a probe must not fall into the night hours of a day schedule.
constexpr std::uint16_t kProbeMinuteOfDay = 720;

// The action of the first row for the op under this service or any service.
ActionKind probe_action(std::string_view service, std::string_view op) {
  for (const EffectRow& row : effects_table()) {
    if ((row.service == service || row.service == kAnyService) && row.op == op) return row.action;
  }
  // No row names the op, so nothing is known of what it does: take the
  // careful reading.
  return ActionKind::Delete;
}

void add_never(std::vector<PassOp>& never, std::string_view service, std::string_view op) {
  const bool present =
      std::any_of(never.begin(), never.end(), [&](const PassOp& e) { return e.service == service && e.op == op; });
  if (!present) never.push_back(PassOp{std::string(service), std::string(op)});
}

}  // namespace

void probe_pass_op(PassProbeContext& context, std::string_view service, std::string_view op, bool alone) {
  const ActionKind action = probe_action(service, op);
  if (!effects_row_find(service, op, action)) {
    add_never(context.never, service, op);
    return;
  }

  Request request;
  request.agent_id = std::string(kProbeAgent);
  request.action = action;
  request.service = std::string(service == kAnyService ? kProbeAgent : service);
  request.scope = std::string(op);
  request.effect = Effect::None;
  request.now_unix = context.now;
  request.minute_of_day = kProbeMinuteOfDay;

  const RuleVerdict verdict = evaluate_rules(context.rules, request, std::span<const Approval>(), PauseState{});
  if (verdict.outcome.kind == RuleOutcomeKind::Deny) {
    add_never(context.never, service, op);
  } else if (alone) {
    context.does_alone.push_back(PassOp{std::string(service), std::string(op)});
  } else {
    context.asks_first.push_back(PassOp{std::string(service), std::string(op)});
  }
}

PassProbeContext probe_pass_pack(const PassPack& pack, const RuleSet& rules, std::int64_t now) {
  PassProbeContext context{rules, now, pack.never, {}, {}};
  for (const PassOp& op : pack.does_alone) probe_pass_op(context, op.service, op.op, true);
  for (const PassOp& op : pack.asks_first) probe_pass_op(context, op.service, op.op, false);
  return context;
}

}  // namespace korva
