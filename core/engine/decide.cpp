#include "core/engine/decide.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/lineage.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/tool_call.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/decide_scripts.hpp"
#include "core/engine/decision_record.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_view.hpp"
#include "core/engine/learning.hpp"
#include "core/engine/new_ask.hpp"
#include "core/engine/pass_check.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/value_origins.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_canonical.hpp"

namespace korva {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

const Rule* find_rule(const RuleSet& rules, std::string_view id) {
  for (const Layer& layer : rules.layers) {
    for (const Rule& rule : layer.rules) {
      if (rule.id == id) return &rule;
    }
  }
  return nullptr;
}

Decision refusal(const RuleVerdict& verdict, const ValueOrigins& origins) {
  Decision d;
  d.outcome = Outcome::Deny;
  d.tier = verdict.tier;
  d.reason = verdict.reason;
  if (verdict.reason == Reason::AgentWrittenScript) {
    d.message = AgentMessage::plain(AgentMessageKind::ScriptRefused);
  } else if (!verdict.locked_values.empty()) {
    // "came from an email, page or file" is said only of a value seen in
    // one; values seen nowhere are named as not given by the person.
    const bool seen_elsewhere =
        std::any_of(origins.provenance.begin(), origins.provenance.end(), [&](const Provenance& p) {
          return (p.kind == "untrusted" || p.kind == "sensitive") &&
                 std::find(verdict.locked_values.begin(), verdict.locked_values.end(), p.value) !=
                     verdict.locked_values.end();
        });
    std::vector<std::string> labels = value_labels(origins, verdict.locked_values);
    d.message = seen_elsewhere ? AgentMessage::untrusted(verdict.locked_values, std::move(labels))
                               : AgentMessage::unseen(verdict.locked_values, std::move(labels));
  } else if (verdict.reason == Reason::KillSwitch) {
    d.message = AgentMessage::plain(AgentMessageKind::KillSwitch);
  } else {
    d.message = AgentMessage::refused(verdict.reason);
  }
  return d;
}

// A live one-time approval the person gave for exactly this action. It is
// live while now is before its expiry, as the policy core holds it: at the
// expiry second itself it no longer allows anything.
std::optional<std::string> once_approval_for(const AsksStore& store, std::string_view agent, std::string_view hash,
                                             std::int64_t now) {
  std::size_t cursor = 0;
  while (const std::optional<std::string> id = next_once_approval_for(store.approvals, agent, hash, cursor)) {
    for (const Approval& approval : store.approvals) {
      if (approval.id != *id) continue;
      if (!approval.expires_at || now < *approval.expires_at) return id;
      break;
    }
  }
  return std::nullopt;
}

// A mandate and a saved answer are bound to the payee through the values
// they allow: they cover a payment whose values are all among theirs. When
// the payee is not among the values at all (an account given as bank code
// and account number, a payee written so that no scan reads it), every
// payee would pass that test, so such a payment is not theirs to allow. A
// saved answer bound to one whole shell command, and a one-time yes bound to
// one action hash, name the payment itself and still count.
bool bound_to_payee(const Approval& approval) {
  switch (approval.kind) {
    case ApprovalKind::Mandate: return true;
    case ApprovalKind::Answer: return !approval.command_sha256;
    case ApprovalKind::Once: return false;
  }
  return true;
}

// An ask verdict, or one parked for the brief: the person is to be asked.
// Any other parked verdict is refused.
bool opens_ask(const RuleVerdict& p) {
  return p.outcome.kind == RuleOutcomeKind::Ask ||
         (p.outcome.kind == RuleOutcomeKind::Park && p.reason == Reason::ParkedForBrief);
}

// What a decision took on its way (a spend reservation, a one-time
// approval) and gives back when it ends in the internal deny: the person's
// yes must not be lost to a failure the agent never saw.
struct Taken {
  std::optional<std::int64_t> reservation;
  std::optional<std::string> reservation_key;
  std::optional<Approval> once_approval;
};

Decision give_back(Engine& engine, Taken& taken) {
  if (taken.reservation && engine.spend) (void)release_spend(*engine.spend, *taken.reservation);
  if (taken.reservation_key) engine.open_reservations.erase(*taken.reservation_key);
  if (taken.once_approval) (void)store_approval(engine.asks, *taken.once_approval);
  return Decision::internal_deny();
}

// What the decision reads of the call before judging it: the request, the
// origin of each of its values, and the agent-written scripts the command
// would run.
struct CallFacts {
  Request request;
  ValueOrigins origins;
  ScriptFindings scripts;
};

// The working verdict and the connector's pass check that shaped it.
struct Judged {
  RuleVerdict verdict;
  std::optional<PassCheck> pass;
};

// ---- The decision's steps, in their order ---------------------------------

// The clocks and the ask timeouts brought up to now, a first call of a new
// agent offered to learning, and the refusal of an agent already stopped.
// A value means the decision ends here.
std::optional<Decision> begin_decision(Engine& engine, const std::string& agent, std::int64_t now,
                                       std::int64_t tz_offset) {
  engine.second_key.clock = std::max(engine.second_key.clock, now);
  engine.asks.tz_offset = tz_offset;

  if (!update_ask_timeouts(engine.asks, now)) return Decision::internal_deny();

  if (engine.data_dir && agent != "demo" && !engine.seen_agents.contains(agent)) {
    engine.seen_agents.insert(agent);
    const EngineView view{engine.rules, *engine.data_dir, engine.log, engine.asks};
    (void)learn_observe_new_agent(view, agent, now);
  }

  if (engine.asks.stopped_agents.contains(agent)) {
    Decision d;
    d.outcome = Outcome::Deny;
    d.tier = Tier::Never;
    d.reason = Reason::ExceededDeny;
    d.message = AgentMessage::plain(AgentMessageKind::AgentStopped);
    return d;
  }
  return std::nullopt;
}

// The request as the classifier sees the call, at this local time.
Request request_for(const ToolAction& action, const std::string& agent, std::int64_t now, std::int64_t tz_offset) {
  Request request;
  request.agent_id = agent;
  request.action = action.action;
  request.service = action.service;
  request.scope = action.scope;
  request.amount = action.amount;
  request.destination = action.destination;
  request.payee = action.payee;
  request.currency = action.currency;
  request.effect = action.effect;
  request.now_unix = now;
  const std::int64_t local = ((now + tz_offset) % 86400 + 86400) % 86400;
  request.minute_of_day = static_cast<std::uint16_t>(local / 60);
  return request;
}

// A fetched address carries its path and query to the server. When they
// copy private material, the fetch sends that material out: it is judged
// as the send it is, with the copied content as its value.
void judge_carried_text(Engine& engine, const std::string& carried_text, Request& request) {
  if (carried_text.empty() || request.action != ActionKind::Read) return;
  if (carried_text.size() > kMaxCopyCheckedBytes) {
    // Too long to compare with what was read: what it carries out is not
    // known, so it is judged as the send it may be.
    request.action = ActionKind::Send;
  } else if (carried_text.size() >= kCopiedTextMinBytes) {
    auto sources = lineage_copied_sources(engine.lineage, carried_text);
    if (sources && !sources->empty()) request.action = ActionKind::Send;
  }
}

// What has been spent today and this week; false when the spend ledger
// cannot say.
bool add_usage(Engine& engine, Request& request, std::int64_t now, std::int64_t tz_offset) {
  if (!engine.spend) return true;
  auto totals = spend_totals(*engine.spend, now, tz_offset);
  if (!totals) return false;
  request.usage.spent_today = totals->spent_today;
  request.usage.spent_week = totals->spent_week;
  return true;
}

// The request as the classifier sees the call in the folders it runs in,
// the origins of its values, what has been spent so far, and the scripts a
// shell command would run, which turn it into the running of that script.
// None when the spend ledger failed.
std::optional<CallFacts> read_call_facts(Engine& engine, const ToolCall& call, std::int64_t now,
                                         std::int64_t tz_offset) {
  const ScopeContext scope = decision_scope(engine, call);
  // The classifier and the search for scripts the command runs look at the
  // same paths: each is looked up once for both.
  const PathProbesHeld probes(scope.cwd_folder ? scope.cwd_folder : scope.cwd);
  const ToolAction action = map_tool_call(call, scope);
  CallFacts facts;
  facts.request = request_for(action, call.context.agent, now, tz_offset);
  judge_carried_text(engine, call.carried_text, facts.request);
  facts.origins = value_origins(engine.lineage, action.values, facts.request.action, facts.request.destination,
                                call.tool_input, call.carried_text, action.values_cut);
  facts.request.params = facts.origins.params;
  if (!add_usage(engine, facts.request, now, tz_offset)) return std::nullopt;
  facts.scripts = find_scripts(call, engine.agent_files);
  rewrite_for_scripts(facts.request, facts.scripts);
  return facts;
}

// The pause state the rules read: today's interruptions and both pauses.
PauseState pause_state(const Engine& engine, std::int64_t now, std::int64_t tz_offset) {
  const std::int64_t day = floor_div(now + tz_offset, 86400);
  PauseState pause;
  pause.interruptions_today = engine.asks.interruptions.day == day ? engine.asks.interruptions.count : 0;
  pause.low_paused = engine.asks.paused_until.on && now < engine.asks.paused_until.until;
  const SupervisionPause& sp = engine.asks.supervision_pause;
  pause.owner_paused = sp.kind == SupervisionPause::Kind::Open ||
                       (sp.kind == SupervisionPause::Kind::Until && now < sp.until);
  return pause;
}

// The rules' verdict on the request, with the approvals that may cover it.
RuleVerdict evaluate_call(const Engine& engine, const ToolCall& call, const Request& request, std::int64_t now,
                          std::int64_t tz_offset) {
  const PauseState pause = pause_state(engine, now, tz_offset);
  std::span<const Approval> approvals = engine.asks.approvals;
  std::vector<Approval> payee_unbound;
  if (moves_money_or_withdraws(request.action) && !call.payee_read) {
    std::copy_if(engine.asks.approvals.begin(), engine.asks.approvals.end(), std::back_inserter(payee_unbound),
                 [](const Approval& a) { return !bound_to_payee(a); });
    approvals = payee_unbound;
  }
  return evaluate_rules(engine.rules, request, approvals, pause,
                        call.command_sha256 ? std::optional<std::string_view>(*call.command_sha256) : std::nullopt);
}

// A connector's pass, checked against the verdict: none without a pass hint.
std::optional<PassCheck> check_pass(Engine& engine, const CallContext& context, const Request& request,
                                    RuleVerdict& p, std::int64_t now) {
  if (!context.pass_hint) return std::nullopt;
  PassCheck pass = pass_check(engine, request, *context.pass_hint, now);
  // When the pass wants the person asked about an action the rules allow,
  // the person's yes to that very action is the answer: without looking
  // for it the same ask would open again after every yes.
  if (pass.level == kPassLevelAsk && p.outcome.kind == RuleOutcomeKind::Allow && !p.consume_once) {
    if (auto once = once_approval_for(engine.asks, context.agent, action_hash(request), now)) {
      p.reason = Reason::ApprovedOnce;
      p.rule_id = *once;
      p.consume_once = std::move(once);
    }
  }
  if (p.outcome.kind != RuleOutcomeKind::Deny) apply_pass_check(p, pass);
  if (p.outcome.kind == RuleOutcomeKind::Allow && pass.counts_use && !count_pass_use(engine, context.agent, now)) {
    p.outcome.kind = RuleOutcomeKind::Deny;
    p.reason = Reason::PassDeny;
    p.locked_values.clear();
    p.consume_once.reset();
  }
  return pass;
}

// The verdict: the rules, the connector's pass, the script rules and the
// second key, in that order.
Judged judge_call(Engine& engine, const ToolCall& call, const CallFacts& facts, std::int64_t now,
                  std::int64_t tz_offset) {
  Judged judged{evaluate_call(engine, call, facts.request, now, tz_offset), std::nullopt};
  RuleVerdict& p = judged.verdict;
  judged.pass = check_pass(engine, call.context, facts.request, p, now);
  apply_script_rules(p, facts.scripts, facts.request);
  if (p.outcome.kind != RuleOutcomeKind::Deny) apply_second_key(engine, p, facts.request, now);
  return judged;
}

// An allowed payment reserves its amount against the deciding rule's caps;
// over a cap it is refused. False when the spend ledger failed.
bool reserve_allowed_spend(Engine& engine, const CallContext& context, const Request& request, RuleVerdict& p,
                           Taken& taken, std::int64_t now, std::int64_t tz_offset) {
  if (p.outcome.kind != RuleOutcomeKind::Allow || !moves_money(request.action) || !engine.spend || !request.amount) {
    return true;
  }
  std::optional<std::int64_t> day_cap;
  std::optional<std::int64_t> week_cap;
  if (p.rule_id) {
    if (const Rule* rule = find_rule(engine.rules, *p.rule_id)) {
      day_cap = rule->conditions.max_amount_per_day;
      week_cap = rule->conditions.max_amount_per_week;
    }
  }
  const std::string& agent = context.agent;
  const std::string& vendor = request.service.empty() ? request.scope : request.service;
  auto reserved = reserve_spend(*engine.spend, agent, vendor, *request.amount, now, tz_offset, day_cap, week_cap);
  if (!reserved) {
    if (reserved.error().kind != SpendError::Kind::over_day_cap &&
        reserved.error().kind != SpendError::Kind::over_week_cap) {
      return false;
    }
    p.outcome.kind = RuleOutcomeKind::Deny;
    p.reason = Reason::ExceededDeny;
    p.locked_values.clear();
    return true;
  }
  taken.reservation = *reserved;
  if (context.tool_use_id) {
    const std::string key = agent + "|" + *context.tool_use_id;
    engine.open_reservations.insert_or_assign(key, OpenReservation{*reserved, *request.amount});
    taken.reservation_key = key;
  }
  return true;
}

// The one-time approval the verdict uses is taken out of the store (and
// kept in `taken` to be given back). False when the store failed.
bool consume_once_approval(Engine& engine, const RuleVerdict& p, Taken& taken) {
  if (!p.consume_once) return true;
  for (const Approval& approval : engine.asks.approvals) {
    if (approval.id == *p.consume_once) {
      taken.once_approval = approval;
      break;
    }
  }
  return remove_approval(engine.asks, *p.consume_once).has_value();
}

// What the verdict takes: a spend reservation, then the one-time approval
// it uses. False when a store failed; `taken` holds what must be given back.
bool take_what_the_verdict_uses(Engine& engine, const CallContext& context, const Request& request,
                                RuleVerdict& p, Taken& taken, std::int64_t now, std::int64_t tz_offset) {
  return reserve_allowed_spend(engine, context, request, p, taken, now, tz_offset) &&
         consume_once_approval(engine, p, taken);
}

// An ask refused because the agent has too many open: the verdict becomes
// the deny the agent is told, so that the ledger records it as such.
bool refuse_past_the_ask_limit(const Engine& engine, const std::string& agent, RuleVerdict& p) {
  if (!opens_ask(p) || !open_ask_limit_reached(engine.asks, agent)) return false;
  p.outcome.kind = RuleOutcomeKind::Deny;
  p.reason = Reason::ExceededDeny;
  p.locked_values.clear();
  return true;
}

// A mandate with a number of uses left loses one; its last use removes it.
void use_mandate(Engine& engine, const RuleVerdict& p) {
  if (p.reason != Reason::ApprovedByMandate || !p.rule_id) return;
  for (Approval& approval : engine.asks.approvals) {
    if (approval.id != *p.rule_id || !approval.max_uses) continue;
    if (*approval.max_uses <= 1) {
      (void)remove_approval(engine.asks, approval.id);
    } else {
      --*approval.max_uses;
      (void)upsert_approval_row(engine.asks, approval);
    }
    break;
  }
}

// The decision's ledger entry, then the use of the mandate that allowed it.
// The entry's number is the receipt of an allow; none when the ledger
// failed.
std::optional<std::int64_t> record_decision(Engine& engine, const ToolCall& call, const Request& request,
                                            const Judged& judged, std::int64_t now) {
  auto entry = append_canonical_log_entry(
      engine.log, "decision", decision_record(call.tool_name, request, judged.verdict, judged.pass), now);
  if (!entry) return std::nullopt;
  use_mandate(engine, judged.verdict);
  return entry->seq;
}

// After an allow: the files the call writes are remembered, and what
// outlasts the action is kept, so the stop button can ask for it to be
// undone. The ledger entry just written is its receipt.
Decision allow(Engine& engine, const ToolCall& call, const Request& request, const RuleVerdict& p,
               std::int64_t receipt, std::int64_t now) {
  const std::string& agent = call.context.agent;
  record_decision_writes(engine, call, now);
  // The effect is one synced journal line before the agent hears allow; a
  // failed append leaves the list right in memory and the next save writes
  // it.
  if (add_lasting_effect(engine.effects, agent, request.service, request.effect, std::nullopt, receipt, now)) {
    (void)append_effect_journal(engine.effects, engine.effects.list.back(), engine.data_dir);
  }
  engine.asks.consecutive_blocks.erase(agent);
  Decision d;
  d.outcome = Outcome::Allow;
  d.tier = p.tier;
  d.reason = p.reason;
  d.message = AgentMessage::plain(AgentMessageKind::None);
  return d;
}

// The agent's answer to a verdict already recorded.
Decision answer_agent(Engine& engine, const ToolCall& call, CallFacts& facts, const RuleVerdict& p,
                      std::int64_t receipt, std::int64_t now) {
  if (p.outcome.kind == RuleOutcomeKind::Allow) return allow(engine, call, facts.request, p, receipt, now);
  if (!opens_ask(p)) return refusal(p, facts.origins);
  NewAskInput input{p,
                    facts.request,
                    call.tool_name,
                    call.tool_input,
                    call.cwd,
                    std::move(facts.origins.provenance),
                    value_labels(facts.origins, p.locked_values),
                    call.command_sha256,
                    facts.scripts.notes,
                    shown_cwd_text(call.tool_name, call.cwd, call.folder)};
  return open_ask_for(engine, input);
}

Decision decide_inner(Engine& engine, const ToolCall& call, std::int64_t now, std::int64_t tz_offset) {
  if (auto early = begin_decision(engine, call.context.agent, now, tz_offset)) return *early;
  std::optional<CallFacts> facts = read_call_facts(engine, call, now, tz_offset);
  if (!facts) return Decision::internal_deny();
  Judged judged = judge_call(engine, call, *facts, now, tz_offset);
  RuleVerdict& p = judged.verdict;

  Taken taken;
  if (!take_what_the_verdict_uses(engine, call.context, facts->request, p, taken, now, tz_offset)) {
    return give_back(engine, taken);
  }
  const bool too_many_asks = refuse_past_the_ask_limit(engine, call.context.agent, p);
  const std::optional<std::int64_t> receipt = record_decision(engine, call, facts->request, judged, now);
  if (!receipt) return give_back(engine, taken);
  if (too_many_asks) return too_many_open_asks(p.tier);
  return answer_agent(engine, call, *facts, p, *receipt, now);
}

}  // namespace

std::string_view outcome_name(Outcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

Decision Decision::internal_deny() {
  Decision d;
  d.outcome = Outcome::Deny;
  d.tier = Tier::Never;
  d.reason = Reason::DaemonUnreachable;
  d.message = AgentMessage::plain(AgentMessageKind::InternalError);
  return d;
}

Decision engine_decide(Engine& engine, const ToolCall& call, std::int64_t now, std::int64_t tz_offset) {
  Decision decision = decide_inner(engine, call, now, tz_offset);
  // Every outcome but an allow counts towards stopping the agent, except a
  // failure of our own and the refusal of an agent already stopped.
  const bool stopped_refusal = decision.message.kind == AgentMessageKind::AgentStopped;
  if (decision.outcome != Outcome::Allow && decision.reason != Reason::DaemonUnreachable && !stopped_refusal) {
    const std::string& agent = call.context.agent;
    std::uint32_t& count = engine.asks.consecutive_blocks[agent];
    ++count;
    const auto limit = engine.rules.settings.stop_after_consecutive_blocks;
    if (limit && count >= *limit) {
      const bool newly_stopped = engine.asks.stopped_agents.insert(agent).second;
      if (newly_stopped && engine.rules.settings.kill_switch) engine.stopped_while_killed.insert(agent);
    }
  }
  return decision;
}

}  // namespace korva
