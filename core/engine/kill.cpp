#include "core/engine/kill.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/engine/approvals.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"

namespace korva {
namespace {

void keep_first(std::optional<std::string>& first, std::string text) {
  if (!first) first = std::move(text);
}

// Ends the asks still open (waiting, held, parked for the brief) and
// withdraws the grants and one-time approvals, in one transaction of
// asks.db: a sync for every row would keep the main thread, and every agent
// behind it, waiting for seconds on a large store. Memory follows only what
// was committed, so it never claims what asks.db does not hold. A row that
// fails does not keep the others from going; the first failure is given.
std::optional<std::string> end_asks_and_approvals(AsksStore& store) {
  std::optional<std::string> first_error;
  std::vector<Ask> ended;
  for (const std::string& id : store.asks.unclosed()) {
    const Ask* ask = find_ask(store, id);
    if (ask && is_open_status(ask->status)) ended.push_back(*ask);
  }
  std::vector<std::string> withdrawn;
  for (const Approval& approval : store.approvals) {
    if (approval.kind == ApprovalKind::Mandate || approval.kind == ApprovalKind::Once) {
      withdrawn.push_back(approval.id);
    }
  }
  if (ended.empty() && withdrawn.empty()) return first_error;

  const bool in_transaction = store.db.exec("BEGIN IMMEDIATE").has_value();
  std::vector<Ask> stored;
  for (Ask& ask : ended) {
    ask.status = AskStatus::Killed;
    if (auto saved = put_ask(store, ask); !saved) {
      keep_first(first_error, saved.error().text());
      continue;
    }
    stored.push_back(std::move(ask));
  }
  std::set<std::string, std::less<>> deleted;
  for (const std::string& id : withdrawn) {
    if (auto removed = delete_approval_row(store, id); !removed) {
      keep_first(first_error, removed.error().text());
      continue;
    }
    deleted.insert(id);
  }
  if (in_transaction) {
    if (auto committed = store.db.exec("COMMIT"); !committed) {
      keep_first(first_error, AsksError::db(committed.error()).text());
      (void)store.db.exec("ROLLBACK");
      return first_error;
    }
  }
  for (Ask& ask : stored) {
    std::string id = ask.id;
    store.asks.insert_or_assign(std::move(id), std::move(ask));
  }
  std::erase_if(store.approvals, [&](const Approval& a) { return deleted.contains(a.id); });
  return first_error;
}

}  // namespace

std::expected<void, std::string> engine_kill(Engine& engine, std::int64_t now) {
  std::optional<std::string> first_error;

  // 1. The switch, in memory at once and then on disk. A flag that does not
  // reach the disk leaves the stop in force until the next restart only;
  // the caller is told so.
  engine.rules.settings.kill_switch = true;
  if (engine.data_dir) {
    if (auto written = write_file_atomic(*engine.data_dir / kKilledFlagFile, "1"); !written) {
      keep_first(first_error, "cannot write killed.flag: " + written.error().text());
    }
  }

  // 2. What the stop tries to cancel.
  LastingEffects& effects = engine.effects;
  std::vector<std::string> targets;
  for (const EffectRec& effect : effects.list) {
    if (effect.state == EffectState::Pending && !effect.irreversible && effect.handle) targets.push_back(effect.id);
  }
  const auto find_effect = [&](const std::string& id) -> const EffectRec* {
    for (const EffectRec& effect : effects.list) {
      if (effect.id == id) return &effect;
    }
    return nullptr;
  };
  const auto provider_of = [&](const EffectRec& effect) -> CancelProvider* {
    auto it = effects.cancel_providers.find(effect.service);
    return it == effects.cancel_providers.end() || !it->second ? nullptr : it->second.get();
  };

  // 3. Every provider cuts off what it gave out (the broker's stand-in
  // keys) before any cancel is sent.
  for (auto& [service, provider] : effects.cancel_providers) {
    if (provider) provider->prepare();
  }

  // 4. The cancels.
  std::map<std::string, EffectState, std::less<>> outcomes;
  std::vector<std::string> requested;
  for (const std::string& id : targets) {
    const EffectRec* effect = find_effect(id);
    CancelProvider* provider = effect && effect->handle ? provider_of(*effect) : nullptr;
    if (!provider) {
      outcomes.emplace(id, EffectState::CannotCancel);
      continue;
    }
    if (provider->cancel(*effect->handle)) {
      requested.push_back(id);
    } else {
      outcomes.emplace(id, EffectState::CannotCancel);
    }
  }

  // 5. Whether each requested cancel took.
  for (const std::string& id : requested) {
    const EffectRec* effect = find_effect(id);
    CancelProvider* provider = effect && effect->handle ? provider_of(*effect) : nullptr;
    EffectState state = EffectState::Indeterminate;
    if (provider) {
      switch (provider->confirm_cancelled(*effect->handle)) {
        case CancelConfirmation::Yes: state = EffectState::Cancelled; break;
        case CancelConfirmation::No: state = EffectState::CannotCancel; break;
        case CancelConfirmation::Unknown: state = EffectState::Indeterminate; break;
      }
    }
    outcomes.emplace(id, state);
  }

  // 6 and 7. The asks and approvals. A failure of one does not keep the
  // other from running: a grant left live would be back in force the moment
  // the person resumes.
  if (auto failed = end_asks_and_approvals(engine.asks)) keep_first(first_error, std::move(*failed));

  // 8.
  Json kill = Json::object();
  kill.set("event", "kill");
  kill.set("effects", static_cast<std::int64_t>(targets.size()));
  append_engine_log(engine, "config-change", kill, now);

  // 9 to 11. Every effect pending at the start gets its outcome, recorded
  // on disk and in the ledger.
  Json items = Json::array();
  bool complete = true;
  for (EffectRec& effect : effects.list) {
    if (effect.state != EffectState::Pending) continue;
    auto it = outcomes.find(effect.id);
    effect.state = it == outcomes.end() ? EffectState::CannotCancel : it->second;
    if (effect.state != EffectState::Cancelled) complete = false;
    Json item = Json::object();
    item.set("agent", effect.agent);
    item.set("id", effect.id);
    item.set("receipt", effect.receipt);
    item.set("service", effect.service);
    item.set("state", effect_state_name(effect.state));
    items.push_back(std::move(item));
  }
  (void)save_effects(effects, engine.data_dir);
  Json report = Json::object();
  report.set("event", "kill-effects");
  report.set("items", std::move(items));
  report.set("complete", complete);
  append_engine_log(engine, "config-change", report, now);

  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<void, std::string> resume_after_kill(Engine& engine, std::int64_t now) {
  if (engine.data_dir) {
    std::error_code ec;
    std::filesystem::remove(*engine.data_dir / kKilledFlagFile, ec);
  }
  engine.rules.settings.kill_switch = false;
  // Every call during the stop was refused by the stop; an agent that kept
  // retrying reached the stop-after-blocks limit through no fault of its
  // own. Agents stopped before the stop stay stopped.
  for (const std::string& agent : engine.stopped_while_killed) {
    engine.asks.stopped_agents.erase(agent);
    engine.asks.consecutive_blocks.erase(agent);
  }
  engine.stopped_while_killed.clear();

  Json body = Json::object();
  body.set("event", "resume");
  if (auto appended = append_log_entry(engine.log, "config-change", body, now); !appended) {
    return std::unexpected(appended.error().text());
  }
  return {};
}

void supervision_resume(Engine& engine, std::int64_t now) {
  const bool was_set = engine.asks.supervision_pause.kind != SupervisionPause::Kind::None;
  engine.asks.supervision_pause = SupervisionPause{};
  if (was_set) append_engine_log(engine, "supervision-resume", Json::object(), now);
}

}  // namespace korva
