#pragma once
// Probing a pack's operations against the person's current rules before a
// new pass promises them: an operation the rules refuse goes to the pass's
// `never` list, whatever the pack says.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/pass_packs.hpp"
#include "core/policy/effects_table.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// What the create route hands the probe: the rules and the time to judge
// with, and the three lists the probes fill.
struct PassProbeContext {
  const RuleSet& rules;
  std::int64_t now = 0;
  std::vector<PassOp> never;
  std::vector<PassOp> does_alone;
  std::vector<PassOp> asks_first;
};

// Sorts one operation into a list. Its action is taken from the first
// effects-table row for the service (or "*") and op, `delete` without one;
// an operation without a matching row goes to `never` unprobed. Otherwise a
// request of the agent "pass-probe" (service "pass-probe" for "*", the op
// as scope, no values, noon, nothing used) is judged by the rules with no
// approvals and no pause: a deny sends it to `never`, anything else to
// `does_alone` when `alone` is set, else to `asks_first`. `never` takes each
// service and op once.
void probe_pass_op(PassProbeContext& context, std::string_view service, std::string_view op, bool alone);

// A pack's lists as a new pass gets them: the pack's `never` list copied,
// then each `does_alone` operation probed with `alone` set and each
// `asks_first` operation without.
PassProbeContext probe_pass_pack(const PassPack& pack, const RuleSet& rules, std::int64_t now);

}  // namespace korva
