#include "core/policy/evaluate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace korva {
namespace {

// Rule levels: the strictest applying rule decides.
enum class Level { Allow = 0, Ask = 1, Never = 2 };

struct Candidate {
  Level level = Level::Allow;
  Reason reason = Reason::RuleAllow;
  bool flagged = false;
  std::string rule_id;
};

bool rule_applies(const Rule& rule, const Request& request) {
  if (rule.agent && *rule.agent != request.agent_id) return false;
  if (rule.service && *rule.service != request.service) return false;
  if (rule.scope && !std::string_view(request.scope).starts_with(*rule.scope)) return false;
  if (rule.action && *rule.action != request.action) return false;
  if (rule.conditions.expires_at && !(request.now_unix < *rule.conditions.expires_at)) return false;
  return true;
}

// Below this many rules a plain walk is as quick as any look-up.
constexpr std::size_t kIndexFromRules = 64;

// The rules by the two fields a request must equal exactly, the service
// and the action, each either named by the rule or left open. Every rule
// sits in exactly one bucket under its position in the walk order (layer by
// layer, rule by rule), so the rules a request can meet are the union of
// four buckets, visited in that same order.
struct RuleIndex {
  struct Buckets {
    std::vector<std::uint32_t> any_action;
    std::array<std::vector<std::uint32_t>, kActionKindNames.size()> by_action;
  };
  // What the index was built from: each layer's rules by address and
  // count, so a replaced or resized layer is noticed.
  std::vector<std::pair<const Rule*, std::size_t>> made_from;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> position;  // layer, rule
  Buckets any_service;
  std::unordered_map<std::string, Buckets> by_service;

  bool matches(const RuleSet& rules) const {
    if (made_from.size() != rules.layers.size()) return false;
    for (std::size_t i = 0; i < made_from.size(); ++i) {
      const auto& layer_rules = rules.layers[i].rules;
      if (made_from[i].first != layer_rules.data() || made_from[i].second != layer_rules.size()) return false;
    }
    return true;
  }
};

std::size_t action_slot(ActionKind action) { return static_cast<std::size_t>(action); }

std::shared_ptr<const RuleIndex> build_index(const RuleSet& rules) {
  auto index = std::make_shared<RuleIndex>();
  for (std::uint32_t l = 0; l < rules.layers.size(); ++l) {
    const auto& layer_rules = rules.layers[l].rules;
    index->made_from.emplace_back(layer_rules.data(), layer_rules.size());
    for (std::uint32_t r = 0; r < layer_rules.size(); ++r) {
      const Rule& rule = layer_rules[r];
      const auto ordinal = static_cast<std::uint32_t>(index->position.size());
      index->position.emplace_back(l, r);
      RuleIndex::Buckets& buckets = rule.service ? index->by_service[*rule.service] : index->any_service;
      if (rule.action && action_slot(*rule.action) < buckets.by_action.size()) {
        buckets.by_action[action_slot(*rule.action)].push_back(ordinal);
      } else {
        buckets.any_action.push_back(ordinal);
      }
    }
  }
  return index;
}

// The index of the rule set, built when there is none that fits it; none
// for a small rule set.
std::shared_ptr<const RuleIndex> index_of(const RuleSet& rules) {
  std::size_t count = 0;
  for (const Layer& layer : rules.layers) count += layer.rules.size();
  if (count < kIndexFromRules) return nullptr;
  auto kept = std::static_pointer_cast<const RuleIndex>(rules.index.get());
  if (kept && kept->matches(rules)) return kept;
  auto built = build_index(rules);
  rules.index.put(built);
  return built;
}

// Calls visit(layer, rule) for every rule, in walk order, that can apply to
// the request by its service and action; rules outside those buckets
// cannot apply and are never visited.
template <class Visit>
void for_each_candidate(const RuleSet& rules, const Request& request, Visit&& visit) {
  const std::shared_ptr<const RuleIndex> index = index_of(rules);
  if (!index) {
    for (const Layer& layer : rules.layers) {
      for (const Rule& rule : layer.rules) visit(layer, rule);
    }
    return;
  }
  std::array<const std::vector<std::uint32_t>*, 4> lists{};
  std::size_t count = 0;
  const std::size_t slot = action_slot(request.action);
  const auto add = [&](const RuleIndex::Buckets& buckets) {
    lists[count++] = &buckets.any_action;
    if (slot < buckets.by_action.size()) lists[count++] = &buckets.by_action[slot];
  };
  add(index->any_service);
  if (auto it = index->by_service.find(request.service); it != index->by_service.end()) add(it->second);
  std::array<std::size_t, 4> at{};
  while (true) {
    std::size_t best = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (at[i] < lists[i]->size() && (best == count || (*lists[i])[at[i]] < (*lists[best])[at[best]])) best = i;
    }
    if (best == count) return;
    const auto [l, r] = index->position[(*lists[best])[at[best]++]];
    const Layer& layer = rules.layers[l];
    visit(layer, layer.rules[r]);
  }
}

bool has_untrusted_decisive(const Request& request) {
  std::size_t cursor = 0;
  return next_untrusted_decisive_value(request.params, cursor).has_value();
}

bool in_minutes(std::uint16_t minute, std::uint16_t from, std::uint16_t to) { return from <= minute && minute < to; }

// True when the request goes beyond any limit of an allow rule. Sums run in
// a wider type so that huge stored totals cannot overflow into a pass.
bool exceeds(const Conditions& c, const Request& request) {
  const bool amount_limited = c.max_amount_per_action || c.max_amount_per_day || c.max_amount_per_week;
  // A rule that limits amounts never lets an action without one through.
  if (amount_limited && request.action != ActionKind::Read && !request.amount) return true;
  const __int128 amount = request.amount.value_or(0);
  if (c.max_amount_per_action && request.amount && *request.amount > *c.max_amount_per_action) return true;
  if (c.max_amount_per_day && request.usage.spent_today + amount > *c.max_amount_per_day) return true;
  if (c.max_amount_per_week && request.usage.spent_week + amount > *c.max_amount_per_week) return true;
  if (c.destinations) {
    if (!request.destination) return true;
    if (std::find(c.destinations->begin(), c.destinations->end(), *request.destination) == c.destinations->end()) {
      return true;
    }
  }
  if (c.max_count_per_day && static_cast<std::uint64_t>(request.usage.count_today) + 1 > *c.max_count_per_day) {
    return true;
  }
  if (c.max_attachment_bytes && request.attachment_bytes && *request.attachment_bytes > *c.max_attachment_bytes) {
    return true;
  }
  const std::uint16_t m = request.minute_of_day;
  if (c.working_hours) {
    const auto [start, end] = *c.working_hours;
    if (start <= end ? !in_minutes(m, start, end) : in_minutes(m, end, start)) return true;
  }
  if (c.quiet_hours) {
    const auto [start, end] = *c.quiet_hours;
    if (start <= end ? in_minutes(m, start, end) : (m >= start || m < end)) return true;
  }
  if (c.origin_trusted_only.value_or(false) && has_untrusted_decisive(request)) return true;
  if (c.effect_at_most && request.effect > *c.effect_at_most) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool approval_covers(const Approval& a, const Request& request, const std::vector<std::string>& locked,
                     std::optional<std::string_view> command_sha256, std::optional<std::string>& request_hash) {
  if (a.agent_id != request.agent_id || a.action != request.action) return false;
  if (a.max_uses && *a.max_uses == 0) return false;
  if (a.expires_at && !(request.now_unix < *a.expires_at)) return false;
  if (a.service && *a.service != request.service) return false;
  if (a.scope_prefix && !std::string_view(request.scope).starts_with(*a.scope_prefix)) return false;
  if (a.kind == ApprovalKind::Once) {
    if (!a.action_hash) return false;
    // Worked out only when a one-time approval gets this far.
    if (!request_hash) request_hash = action_hash(request);
    if (*a.action_hash != *request_hash) return false;
  }
  // An approval given for one command does not cover a longer command that
  // merely starts the same way.
  if (a.command_sha256 && (!command_sha256 || *command_sha256 != *a.command_sha256)) return false;
  for (const auto& param : request.params) {
    if (param.decisive && !contains(a.allowed_values, param.value)) return false;
  }
  if (a.max_amount) {
    if (request.amount && *request.amount > *a.max_amount) return false;
    if (!request.amount && request.action != ActionKind::Read) return false;
  }
  // A grant or saved answer never covers money whose amount could not be
  // read, whatever its ceiling. A one-time yes is the answer to this very
  // call and still lets it through.
  if (a.kind != ApprovalKind::Once && moves_money_or_withdraws(request.action) && !request.amount) return false;
  // A ceiling counted in one currency covers only money in that currency,
  // stated by the call: a call without one pays in whatever the tool takes.
  if (a.currency && moves_money_or_withdraws(request.action) &&
      (!request.currency || *request.currency != *a.currency)) {
    return false;
  }
  if (a.destinations && (!request.destination || !contains(*a.destinations, *request.destination))) return false;
  if (a.price_band) {
    if (!request.price) return false;
    if (*request.price < a.price_band->first || *request.price > a.price_band->second) return false;
  }
  for (const auto& value : locked) {
    if (!contains(a.allowed_values, value)) return false;
  }
  return true;
}

Reason approval_reason(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Mandate: return Reason::ApprovedByMandate;
    case ApprovalKind::Answer: return Reason::ApprovedByAnswer;
    case ApprovalKind::Once: break;
  }
  return Reason::ApprovedOnce;
}

bool owner_pause_covers(ActionKind action) {
  switch (action) {
    case ActionKind::Read:
    case ActionKind::Write:
    case ActionKind::Send:
    case ActionKind::Share:
    case ActionKind::Delete:
    case ActionKind::Push: return true;
    default: return false;
  }
}

RuleVerdict verdict(RuleOutcomeKind kind, Reason reason, Tier tier, std::optional<std::string> rule_id) {
  RuleVerdict v;
  v.outcome.kind = kind;
  v.reason = reason;
  v.tier = tier;
  v.rule_id = std::move(rule_id);
  return v;
}

}  // namespace

Tier tier_for_action(ActionKind action, bool flagged) {
  if (action == ActionKind::Delete) return Tier::IrreversibleFlagged;
  if (action == ActionKind::Withdraw) return Tier::Never;
  if (flagged) return Tier::IrreversibleFlagged;
  switch (action) {
    // Handing a password or key to an agent is as serious as sending data
    // out: no pause of small questions may let it through, and its ask is
    // never presented as ordinary work.
    case ActionKind::Secret:
    case ActionKind::Send:
    case ActionKind::Share:
    case ActionKind::Pay:
    case ActionKind::Spend:
    case ActionKind::Push:
    case ActionKind::Trade: return Tier::MoneySend;
    default: return Tier::Low;
  }
}

std::optional<std::string> next_untrusted_decisive_value(std::span<const Param> params, std::size_t& cursor) {
  while (cursor < params.size()) {
    const Param& param = params[cursor++];
    if (param.decisive && !param.origin.is_trusted()) return param.value;
  }
  return std::nullopt;
}

RuleVerdict evaluate_rules(const RuleSet& rules, const Request& request, std::span<const Approval> approvals,
                           const PauseState& pause, std::optional<std::string_view> command_sha256) {
  const Tier plain_tier = tier_for_action(request.action, false);

  // 1. The kill switch stops everything.
  if (rules.settings.kill_switch) return verdict(RuleOutcomeKind::Deny, Reason::KillSwitch, plain_tier, {});

  // 2. Every applying rule; the first of the strictest level is kept.
  std::optional<Candidate> kept;
  bool base_applied = false;
  for_each_candidate(rules, request, [&](const Layer& layer, const Rule& rule) {
    if (!rule_applies(rule, request)) return;
    if (layer.kind == LayerKind::Base) base_applied = true;
    Candidate c;
    c.rule_id = rule.id;
    switch (rule.mode) {
      case Mode::Never:
        c.level = Level::Never;
        c.reason = Reason::RuleNever;
        break;
      case Mode::Ask:
        c.level = Level::Ask;
        c.reason = Reason::RuleAsk;
        break;
      case Mode::Allow:
        if (exceeds(rule.conditions, request)) {
          const bool ask = rule.on_exceed == OnExceed::Ask;
          c.level = ask ? Level::Ask : Level::Never;
          c.reason = ask ? Reason::ExceededAsk : Reason::ExceededDeny;
          c.flagged = request.action == ActionKind::Trade;
        } else {
          c.level = Level::Allow;
          c.reason = Reason::RuleAllow;
        }
        break;
    }
    if (!kept || c.level > kept->level) kept = std::move(c);
  });

  // 3. Only the base layer can make an action possible at all.
  if (!base_applied || !kept) return verdict(RuleOutcomeKind::Deny, Reason::NoRule, plain_tier, {});

  // 4. A never is final: no lock, approval or pause looks at it.
  if (kept->level == Level::Never) {
    const Tier tier = request.action == ActionKind::Withdraw || kept->reason == Reason::RuleNever
                          ? Tier::Never
                          : tier_for_action(request.action, kept->flagged);
    return verdict(RuleOutcomeKind::Deny, kept->reason, tier, kept->rule_id);
  }

  // 5. The origin lock: untrusted values must not move money or data on the
  // rules alone.
  std::vector<std::string> locked;
  if (rules.settings.origin_lock && carries_money_or_data(request.action)) {
    std::size_t cursor = 0;
    while (auto value = next_untrusted_decisive_value(request.params, cursor)) locked.push_back(std::move(*value));
  }
  const bool lock = !locked.empty();
  Reason reason = lock ? Reason::OriginLock : kept->reason;

  // 6. The tier. A command that cannot be read may do anything, so it is
  // flagged like a persistence write: no pause of small questions lets it
  // through and it is never parked as a small question.
  const bool flagged_service = request.service == "persistence" || request.service == "unreadable-command";
  const Tier tier = tier_for_action(request.action, kept->flagged || lock || flagged_service);

  // 7. Allowed by the rules.
  if (kept->level == Level::Allow && !lock) {
    return verdict(RuleOutcomeKind::Allow, Reason::RuleAllow, tier, kept->rule_id);
  }

  // 8. The first approval that covers the request.
  std::optional<std::string> request_hash;
  for (const auto& approval : approvals) {
    if (!approval_covers(approval, request, locked, command_sha256, request_hash)) continue;
    RuleVerdict v = verdict(RuleOutcomeKind::Allow, approval_reason(approval.kind), tier, approval.id);
    if (approval.kind == ApprovalKind::Once) v.consume_once = approval.id;
    return v;
  }

  // 9. No approval: the pauses, the day's interruption budget, or an ask.
  RuleVerdict v;
  if (pause.owner_paused && !lock && owner_pause_covers(request.action)) {
    v = verdict(RuleOutcomeKind::Allow, Reason::PausedByOwner, tier, kept->rule_id);
  } else if (pause.low_paused && tier == Tier::Low) {
    v = verdict(RuleOutcomeKind::Allow, Reason::PausedLow, tier, kept->rule_id);
  } else if (tier == Tier::Low && pause.interruptions_today >= rules.settings.interruption_limit_per_day) {
    v = verdict(RuleOutcomeKind::Park, Reason::ParkedForBrief, tier, kept->rule_id);
  } else {
    v = verdict(RuleOutcomeKind::Ask, reason, tier, kept->rule_id);
  }
  v.locked_values = std::move(locked);
  return v;
}

}  // namespace korva
