/*
 * Reports on watched agents and settles their proposals. Accepting turns a stored proposal into
 * two things, a rule layer from its tighten items and saved approvals from its always items, and
 * dismissing only marks the agent's record. Proposals and learning state are read from the data
 * folder on each call, while rules, approvals and the log belong to the engine. Accepting runs in
 * a fixed order: signature check, rules, approvals, observation state, ledger entry. Each step
 * that can return an error therefore comes before the record says accepted.
 */
#include "core/engine/learn_admin.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/approvals_snapshot.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {
namespace {

constexpr std::int64_t kSecsPerDay = 86'400;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The learning state with the agent's record (if any) set to `state`.
void mark_observation(const std::filesystem::path& data_dir, std::string_view agent, ObservationState state) {
  LearnState observations = load_learn_state(data_dir);
  if (auto found = observations.find(agent); found != observations.end()) found->second.state = state;
  (void)save_learn_state(data_dir, observations);
}

// a + b and a * b held to the 64-bit range: a stored record is read from a
// file, and a window that wrapped around would end before it started.
std::int64_t add_held(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t mul_held(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    // An overflowing product has no zero operand, so differing signs mean it fell below the
    // minimum and equal signs that it passed the maximum.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

Json observation_row(const Observation& o, const LearnProposals& proposals, std::int64_t now) {
  const AgentLabel label = agent_label(o.agent);
  // The watch's day, counted from 1 and never past its last day. A start in
  // the future counts as day 1.
  std::int64_t since = 0;
  // With now after the start the true difference is positive, so an overflow can only be past the
  // maximum. The builtin leaves the wrapped value in since, which is why it is replaced here.
  if (now > o.start_ts && __builtin_sub_overflow(now, o.start_ts, &since)) {
    since = std::numeric_limits<std::int64_t>::max();
  }
  // 86,399 seconds after the start is still day 1, and 86,400 is day 2.
  const std::int64_t elapsed_days = since / kSecsPerDay + 1;
  // A stored length of zero or less is raised to 1 for this cap only. For a 7-day watch that began
  // 30 days ago, elapsed_days is 31 and day is 7.
  const std::int64_t day = std::min(std::max<std::int64_t>(o.days, 1), elapsed_days);
  // The end uses the stored length as it is, so a watch of 0 days ends at its own start.
  const std::int64_t ends = add_held(o.start_ts, mul_held(o.days, kSecsPerDay));

  Json proposal;
  if (o.proposal_id) {
    // An id with no stored proposal behind it leaves the field null, the same as having no id.
    if (auto found = proposals.find(*o.proposal_id); found != proposals.end()) {
      proposal = suggestion_serialize(found->second);
    }
  }
  Json row = Json::object();
  row.set("agent", o.agent);
  row.set("day", day);
  row.set("days", o.days);
  row.set("ends", ends);
  row.set("icon", label.icon);
  row.set("name_en", label.name_en);
  row.set("name_ro", label.name_ro);
  row.set("proposal", std::move(proposal));
  row.set("ready", now >= ends);
  // The enum value is the index into the name table, so the table must keep the order of the enum.
  row.set("state", kObservationStateNames[static_cast<std::size_t>(o.state)]);
  return row;
}

}  // namespace

Layer learned_layer(const Suggestion& proposal) {
  Layer layer;
  layer.kind = LayerKind::Agent;
  layer.name = std::string(kLearnedLayerPrefix) + proposal.agent;
  std::size_t cursor = 0;
  while (const LearnItem* item = next_tighten_item(proposal, cursor)) {
    Rule rule;
    // The id is built from agent and action alone, so two tighten items for one action get the
    // same id, and saving the rules then fails with a Duplicate error.
    rule.id = "learn." + proposal.agent + "." + std::string(action_kind_name(item->action));
    rule.agent = proposal.agent;
    rule.action = item->action;
    rule.mode = Mode::Ask;
    rule.on_exceed = OnExceed::Ask;
    rule.origin = Origin::answer();
    layer.rules.push_back(std::move(rule));
  }
  return layer;
}

std::expected<LearnAccepted, std::string> learn_accept(Engine& engine, std::string_view proposal_id,
                                                       std::int64_t now) {
  // Checked first because the key is dereferenced below, for signing and for saving the rules.
  if (!engine.owner_key) return failure("no owner key");
  const std::filesystem::path data_dir = engine.data_dir.value_or(std::filesystem::path());
  const LearnProposals proposals = load_learn_proposals(data_dir);
  const auto found = proposals.find(proposal_id);
  if (found == proposals.end()) return failure("unknown proposal");
  const Suggestion& proposal = found->second;
  if (proposal.items.empty()) return failure("nothing to apply");

  ApprovalsSnapshot snapshot;
  snapshot.id = proposal.id;
  std::size_t cursor = 0;
  while (std::optional<Approval> approval = next_always_item_approval(proposal, cursor)) {
    snapshot.approvals.push_back(std::move(*approval));
  }
  // A second walk over the same items from the start, so each count sits at the same position as
  // its approval.
  cursor = 0;
  while (std::optional<std::uint32_t> count = next_always_would_change(proposal, cursor)) {
    snapshot.replay_counts.push_back(*count);
  }

  // The owner signs exactly what is about to be installed, and the install
  // goes ahead only when the signature covers that and nothing else.
  const SignedDoc signed_snapshot =
      sign_canonical(*engine.owner_key, canonical_json(approvals_snapshot_json(snapshot)));
  if (auto failed = check_approvals_snapshot(signed_snapshot, snapshot)) {
    return failure(snapshot_check_name(*failed));
  }

  LearnAccepted accepted;
  accepted.sig = signed_snapshot.sig;
  accepted.approvals = static_cast<std::uint32_t>(snapshot.approvals.size());
  Layer layer = learned_layer(proposal);
  accepted.rules = static_cast<std::uint32_t>(layer.rules.size());
  // Without tighten items the rules are not saved at all, and the signed rules file stays as it
  // was.
  if (!layer.rules.empty()) {
    RuleSet rules = engine.rules;
    // Drops the layer left by an earlier acceptance for this agent, so the new one replaces it.
    // This has to run before the move below, which empties layer.
    std::erase_if(rules.layers, [&](const Layer& l) { return l.name == layer.name; });
    rules.layers.push_back(std::move(layer));
    auto saved = save_rules(RulesSaveContext{engine.rules, &*engine.owner_key, data_dir, engine.log},
                            std::move(rules), now);
    if (!saved) return failure(saved.error().text());
  }

  // Approvals come after the rules, so a refused rules save leaves no new approvals behind.
  for (const Approval& approval : snapshot.approvals) {
    if (auto stored = store_approval(engine.asks, approval); !stored) return failure(stored.error().text());
  }

  mark_observation(data_dir, proposal.agent, ObservationState::Accepted);

  Json body = Json::object();
  body.set("event", "learn-accepted");
  body.set("proposal", proposal.id);
  body.set("agent", proposal.agent);
  body.set("rules", accepted.rules);
  body.set("approvals", accepted.approvals);
  body.set("sig", accepted.sig);
  (void)append_log_entry_or_log(engine.log, data_dir, "rule-change", body, now);
  return accepted;
}

// Needs no owner key and signs nothing. The stored proposal, the rules and the approvals are left
// untouched.
void learn_dismiss(const EngineView& engine, std::string_view agent, std::int64_t now) {
  mark_observation(engine.data_dir, agent, ObservationState::Dismissed);
  Json body = Json::object();
  body.set("event", "learn-dismissed");
  body.set("agent", agent);
  (void)append_log_entry_or_log(engine.log_db, engine.data_dir, "config-change", body, now);
}

Json learn_list_json(const std::filesystem::path& data_dir, std::int64_t now) {
  const LearnState observations = load_learn_state(data_dir);
  const LearnProposals proposals = load_learn_proposals(data_dir);
  Json list = Json::array();
  // Rows follow the iteration order of the learning state, and all of them use the one set of
  // proposals loaded above.
  for (const auto& [agent, observation] : observations) list.push_back(observation_row(observation, proposals, now));
  Json body = Json::object();
  body.set("observations", std::move(list));
  return body;
}

}  // namespace korva
