#include "core/engine/pass_check.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/engine.hpp"
#include "core/policy/effects_table.hpp"

namespace korva {
namespace {

// One live pass's judgement of the operation. `on_never` marks a refusal
// the pass states outright, which no other pass can lift.
struct PassJudgement {
  std::uint8_t level = kPassLevelBlocked;
  bool counts_use = false;
  bool on_never = false;
};

bool any_covers(const std::vector<PassOp>& entries, std::string_view service, std::string_view op) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const PassOp& entry) { return pass_op_matches(entry, service, op); });
}

// Under autopilot an irreversible send or share runs alone only towards
// what the person named in the pass: every decisive value must be one of
// the pass's values, and there must be at least one to check.
bool values_all_listed(const Request& request, const Pass& pass) {
  std::size_t cursor = 0;
  bool any = false;
  while (auto value = next_decisive_value(request, cursor)) {
    any = true;
    if (std::find(pass.values.begin(), pass.values.end(), *value) == pass.values.end()) return false;
  }
  return any;
}

PassJudgement judge(const Pass& pass, const PassHint& hint, const Request& request, Dial dial, std::uint32_t uses) {
  // A document the pass does not name is a different operation: the
  // person's "edit my report" must not cover every other document.
  std::string op = hint.op;
  if (hint.doc && !hint.own && std::find(pass.docs.begin(), pass.docs.end(), *hint.doc) == pass.docs.end()) {
    op += ".other";
  }
  const EffectKind kind = effect_kind_of(hint.service, op, hint.action);
  const EffectRow* row = effects_row_find(hint.service, op, hint.action);

  if (any_covers(pass.never, hint.service, op)) return {kPassLevelBlocked, false, true};
  if (any_covers(pass.asks_first, hint.service, op)) return {kPassLevelAsk, false, false};
  if (!any_covers(pass.does_alone, hint.service, op)) return {kPassLevelBlocked, false, false};

  const bool no_return = kind == EffectKind::PointOfNoReturn;
  const bool safe_read = hint.action == ActionKind::Read && !no_return;
  switch (dial) {
    case Dial::Watch:
      return {safe_read ? kPassLevelAlone : kPassLevelAsk, false, false};
    case Dial::Draft:
      if (no_return) return {kPassLevelAsk, false, false};
      if ((row != nullptr && row->draft) || safe_read) return {kPassLevelAlone, false, false};
      return {kPassLevelAsk, false, false};
    case Dial::DoWithUndo:
      return {no_return ? kPassLevelAsk : kPassLevelAlone, false, false};
    case Dial::AutopilotWithinBudget:
      if (!no_return) return {kPassLevelAlone, false, false};
      if (hint.action != ActionKind::Send && hint.action != ActionKind::Share) return {kPassLevelAsk, false, false};
      if (!values_all_listed(request, pass)) return {kPassLevelAsk, false, false};
      if (uses < pass.max_uses) return {kPassLevelAlone, true, false};
      return {kPassLevelAsk, false, false};
  }
  return {kPassLevelBlocked, false, false};
}

PassCheck refused_without_pass() { return PassCheck{std::nullopt, kPassLevelBlocked, false}; }

}  // namespace

std::string_view pass_level_name(std::uint8_t level) {
  return level == 0 ? "allow" : level == 1 ? "ask" : "deny";
}

PassCheck pass_check(const Engine& engine, const Request& request, const PassHint& hint, std::int64_t now) {
  const PassStore& store = engine.passes;
  // A store found altered or behind the ledger cannot vouch for any pass.
  if (store.tampered || store.out_of_step) return refused_without_pass();

  const auto used = store.uses.find(request.agent_id);
  const std::uint32_t uses = used == store.uses.end() ? 0 : used->second;

  std::optional<PassCheck> never_hit;
  std::optional<PassCheck> best;
  for (const Pass& pass : store.passes) {
    if (pass.agent_id != request.agent_id) continue;
    if (store.revoked.contains(pass.id) || pass.expires_at <= now) continue;
    const PassJudgement j = judge(pass, hint, request, store.dial, uses);
    const PassCheck check{pass.id, j.level, j.counts_use};
    if (j.on_never) {
      // The first pass that forbids the operation decides, whatever the
      // others allow: a "never" the person stated is not outvoted.
      never_hit = check;
      break;
    }
    if (!best || check.level < best->level) best = check;
  }
  if (never_hit) return *never_hit;
  if (best) return *best;
  return refused_without_pass();
}

void apply_pass_check(RuleVerdict& verdict, const PassCheck& check) {
  if (verdict.outcome.kind == RuleOutcomeKind::Deny) return;
  if (check.level == kPassLevelAlone) {
    if (verdict.outcome.kind == RuleOutcomeKind::Ask && verdict.reason == Reason::RuleAsk) {
      verdict.outcome = RuleOutcome{RuleOutcomeKind::Allow, {}};
      verdict.reason = Reason::ApprovedByPass;
      verdict.rule_id = check.pass_id;
    }
    return;
  }
  if (check.level == kPassLevelAsk) {
    // The person's own yes to this very action is the question the pass
    // wants asked: asking again would open the same ask after every yes,
    // and the action could never run.
    if (verdict.outcome.kind == RuleOutcomeKind::Allow && !verdict.consume_once) {
      verdict.outcome = RuleOutcome{RuleOutcomeKind::Ask, {}};
      verdict.reason = Reason::PassAsk;
      verdict.rule_id = check.pass_id;
    }
    return;
  }
  // Any other level is a refusal: nothing a pass does not vouch for runs.
  verdict.outcome = RuleOutcome{RuleOutcomeKind::Deny, {}};
  verdict.reason = Reason::PassDeny;
  verdict.rule_id = check.pass_id;
  verdict.locked_values.clear();
  verdict.consume_once.reset();
}

bool count_pass_use(Engine& engine, std::string_view agent, std::int64_t now) {
  if (!engine.owner_key) return false;
  PassStore& store = engine.passes;
  const std::string id(agent);
  const auto found = store.uses.find(id);
  const std::uint32_t before = found == store.uses.end() ? 0 : found->second;
  // A count at the top stays there: wrapping to 0 would hand the agent its
  // whole budget again.
  const std::uint32_t after = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;

  Json extra = Json::object();
  extra.set("agent", Json(id));
  extra.set("n", Json(after));
  // The ledger first: a counter raised without its entry would read as a
  // store ahead of the ledger at the next opening, and stop every pass.
  if (!log_pass_event(engine.log, store, kPassEventUses, "", extra, now)) return false;

  store.uses[id] = after;
  return pass_store_finish_change(store, *engine.owner_key).has_value();
}

}  // namespace korva
