#include "korvad/housekeeping.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/broker/copies/retention.hpp"
#include "core/engine/answer.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_answer.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/file_lock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_write.hpp"
#include "core/relay/phone_ask_card.hpp"
#include "korvad/routes/history.hpp"
#include "korvad/second_key_links.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {
namespace {

using Instant = std::chrono::steady_clock::time_point;

bool interval_due(const std::optional<Instant>& last, Instant now, std::chrono::seconds interval) {
  return !last || now - *last >= interval;
}

// A step's failure must never reach the loop: the next request is served
// whatever happened to the housekeeping before it.
template <class Step>
void swallowing_failures(Step&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

bool same_record(const Rec& a, const Rec& b) {
  return a.id == b.id && a.token_sha256 == b.token_sha256 && a.made == b.made;
}

}  // namespace

AgentsStepResult announce_new_agents(const std::filesystem::path& data_dir,
                                     const std::function<void()>& before_write) {
  const std::filesystem::path path = agents_json_path(data_dir);
  // The cached registry answers the common case, where nothing is new, with
  // one look at the file's stamp. It is empty for a file that does not read,
  // and then there is nothing to mark either.
  std::vector<Rec> unannounced;
  for (Rec& rec : load_agent_registry(data_dir)) {
    if (!rec.announced) unannounced.push_back(std::move(rec));
  }
  if (unannounced.empty()) return AgentsStepResult::Unchanged;

  if (before_write) before_write();

  // Without the lock (a file that cannot be opened or locked for another
  // reason) the step goes on as it would without a korva tool around.
  auto lock = lock_file(agents_lock_path(data_dir), false);
  if (!lock && lock.error().busy) return AgentsStepResult::Busy;

  // Read again, whole, right before writing: the korva tool may have
  // registered an agent since, and writing back the older list would drop
  // that agent and with it the only copy of its token's digest.
  auto text = read_private_file(path);
  if (!text) return AgentsStepResult::NotRead;
  std::optional<std::vector<Rec>> current = parse_agent_registry(*text);
  if (!current) return AgentsStepResult::NotRead;

  bool changed = false;
  for (Rec& rec : *current) {
    if (rec.announced) continue;
    for (const Rec& marked : unannounced) {
      if (same_record(rec, marked)) {
        rec.announced = true;
        changed = true;
        break;
      }
    }
  }
  if (!changed) return AgentsStepResult::Unchanged;
  if (!write_file_atomic(path, agent_registry_text(*current))) return AgentsStepResult::WriteFailed;
  return AgentsStepResult::Written;
}

void hub_step(TeamHubLink& link, Engine& engine, std::set<std::string>& sent, std::optional<Instant>& swept_at,
              Instant instant, std::int64_t now) {
  // The hub thread checked each answer against the signed roster; what is
  // left here is whether the ask still waits for one. A late answer for an
  // ask that was answered, timed out or closed meanwhile is dropped.
  while (std::optional<HubOutcome> outcome = link.outcomes.try_recv()) {
    const Ask* ask = find_ask(engine.asks, outcome->ask_id);
    if (ask == nullptr || !is_open_status(ask->status)) continue;
    const bool yes = outcome->kind == HubOutcome::Kind::Approved;
    (void)engine_answer(engine, outcome->ask_id, yes, false, now, "team");
  }

  if (!interval_due(swept_at, instant, kHubSweepInterval)) return;
  swept_at = instant;
  (void)update_ask_timeouts(engine.asks, now);
  const AskMap& asks = engine.asks.asks;
  const auto open = [&](const std::string& id) {
    const Ask* found = asks.find(id);
    return found != nullptr && is_open_status(found->status);
  };
  // An ask that left the open statuses may be shared again if it comes back.
  std::erase_if(sent, [&](const std::string& id) { return !open(id); });
  for (const std::string& id : asks.unclosed()) {
    const Ask& ask = asks.at(id);
    if (!is_open_status(ask.status) || ask.tier != Tier::Low) continue;
    // Advice that rests on a value from an untrusted or unknown source is
    // the person's own to weigh; the team does not see it.
    if (ask.recommendation.reason == RecommendationReason::ValueFromUntrusted ||
        ask.recommendation.reason == RecommendationReason::ValueUnknown) {
      continue;
    }
    if (!sent.insert(id).second) continue;
    (void)link.asks.send(HubAsk{
        id, ask.action_hash, hub_ask_content(ask.request.agent_id, ask.shown.cwd, ask.shown.tool, ask.shown.what)});
  }
}

Housekeeping::Housekeeping() : Housekeeping(HousekeepingClocks{}) {}

Housekeeping::Housekeeping(HousekeepingClocks clocks) : clocks_(std::move(clocks)) {
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
}

void Housekeeping::ran(HousekeepingStep step) const {
  if (observer_) observer_(step);
}

void Housekeeping::run_due_steps(ServiceContext& context) {
  const Instant instant = clocks_.monotonic();
  const std::int64_t now = unix_now();

  // 1. The owner's phone: its events applied to the engine, and the asks
  //    and cards it shows. Like the hub, it runs between batches, outside
  //    any group commit, so what it appends is durable at once. While the
  //    engine is not open the events wait in the link's channel.
  if (context.engine && context.background.phone_link && context.background.phone_link->link) {
    std::shared_ptr<BrokerState> broker;
    if (context.background.broker) broker = context.background.broker->state;
    swallowing_failures([&] {
      handle_phone_events(*context.engine, *context.background.phone_link->link, phone_, instant, now,
                          tz_offset_now(), broker);
    });
    ran(HousekeepingStep::PhoneEvents);
  }

  // 2. Proofs, right after start and in the first pass from 00:01 local
  //    time on. The day is noted before closing and whether or not the
  //    engine holds the owner's key, so neither a missing key nor a close
  //    that throws is retried in every pass of the same day. The key is the
  //    engine's: after a reload, the reloaded engine's key signs.
  if (Engine* engine = context.engine.get()) {
    const std::int64_t day = day_of_minute_ago(now);
    if (!state_.proofs_checked || state_.last_proof_day != day) {
      state_.last_proof_day = day;
      state_.proofs_checked = true;
      if (engine->owner_key) {
        swallowing_failures([&] {
          (void)close_proofs(engine->log, *engine->owner_key, proof_dir(context.data_dir), now, context.start_time,
                             agent_coverage_counts(context.data_dir));
        });
      }
      ran(HousekeepingStep::Proofs);
    }
  }

  // 3. Retention of saved copies, which only the broker keeps. The step
  //    itself acts at most once a day; the offer comes every interval.
  if (interval_due(state_.retention_at, instant, kRetentionInterval)) {
    state_.retention_at = instant;
    if (CopyStore* store = running_copy_store(context)) {
      swallowing_failures([&] { (void)prune_saved_copies(*store, context.data_dir, unix_now()); });
    }
    ran(HousekeepingStep::Retention);
  }

  // 4. Newly registered agents.
  if (context.engine && interval_due(state_.agents_at, instant, kAgentsInterval)) {
    state_.agents_at = instant;
    swallowing_failures([&] { (void)announce_new_agents(context.data_dir); });
    ran(HousekeepingStep::Agents);
  }

  // 5. The team hub: its answers and the asks handed to it, while a team
  //    is configured. It runs between batches, outside any group commit,
  //    so the answers it records are durable as soon as they are appended.
  if (context.engine && context.background.team_hub) {
    swallowing_failures([&] {
      hub_step(*context.background.team_hub, *context.engine, state_.hub_sent, state_.hub_sweep_at, instant, now);
    });
    ran(HousekeepingStep::TeamHub);
  }

  // Lasting effects: a long journal is folded into effects.json here,
  // between requests, rather than by the decision that made it long.
  if (Engine* engine = context.engine.get(); engine && effects_journal_due(engine->effects) &&
                                              interval_due(state_.effects_fold_failed_at, instant,
                                                           kEffectsFoldRetryInterval)) {
    bool folded = false;
    swallowing_failures([&] { folded = compact_effects_journal(engine->effects, engine->data_dir).has_value(); });
    if (folded) {
      state_.effects_fold_failed_at.reset();
    } else {
      state_.effects_fold_failed_at = instant;
    }
  }

  // 6. The second key: the holders' links, the waits that ran out, and
  //    what the holders' phones send and are sent.
  if (Engine* engine = context.engine.get()) {
    swallowing_failures([&] {
      second_key_step(*engine, context.background.holder_links, context.data_dir, now, instant, phone_ask_summary);
    });
    ran(HousekeepingStep::SecondKey);
  }
}

}  // namespace korva
