/*
 * Decides whether a request needs a second key, and reports on and searches the actions waiting
 * for one. The functions work only on their arguments, and second_key_pending_remove is the one
 * that changes the state. The scans return copies of a single match, so a caller can remove that
 * entry and scan again until nothing is found.
 */
#include "core/engine/second_key_state.hpp"

#include <algorithm>

namespace korva {
namespace {

// An id that asks does not hold counts as closed, just like a finished ask. A status not listed
// here falls to the default and is closed too, so a new status that can still be answered must be
// added.
bool ask_is_open(const std::map<std::string, Ask, std::less<>>& asks, std::string_view id) {
  const auto found = asks.find(id);
  if (found == asks.end()) return false;
  switch (found->second.status) {
    case AskStatus::Waiting:
    case AskStatus::Held:
    case AskStatus::TimedOut:
    case AskStatus::ParkedForBrief: return true;
    default: return false;
  }
}

}  // namespace

std::optional<Holder> find_second_key_holder(const SecondKeyMode& mode, std::string_view id) {
  const Settings* settings = mode.in_force();
  if (!settings) return std::nullopt;
  for (const Holder& holder : settings->holders) {
    if (holder.id == id) return holder;
  }
  return std::nullopt;
}

std::optional<std::string_view> second_key_rule_for(const SecondKeyState& state, const Request& request) {
  if (state.mode.kind == SecondKeyMode::Kind::Off || state.mode.kind == SecondKeyMode::Kind::NotLoaded) {
    return std::nullopt;
  }

  // Settings that failed their checks cannot say which actions are safe, so
  // every rule applies with the tightest limit.
  Rules rules{0, true, true};
  // Stays in use when the settings are broken, since in_force() then gives null.
  std::string_view currency = kDefaultSecondKeyCurrency;
  if (const Settings* settings = state.mode.in_force()) {
    rules = settings->rules;
    currency = settings->currency;
  }

  // A request that names no currency is taken to be in the settings' currency. The comparison is
  // exact: "eur" against "EUR" leaves the amount unknown.
  const bool amount_known = request.amount && (!request.currency || *request.currency == currency);

  if (moves_money_or_withdraws(request.action)) {
    // No limit and a limit of 0 differ: without one this check is skipped, with 0 an amount of 1
    // trips it. An amount equal to the limit passes.
    if (rules.pay_over && amount_known && *request.amount > *rules.pay_over) return kRulePayOver;
    if (rules.new_payee) {
      if (!request.payee || !state.known_payees.contains(payee_hash(*request.payee))) return kRuleNewPayee;
    }
    // Comes after the payee check, so an uncomparable amount to a new payee is reported as the new
    // payee.
    if (rules.pay_over && !amount_known) return kRulePayOver;
    return std::nullopt;
  }
  if (is_outward_action(request.action)) {
    if (rules.publish_or_send) return kRulePublishOrSend;
    return std::nullopt;
  }
  return std::nullopt;
}

Json second_key_status_json(const SecondKeyState& state) {
  switch (state.mode.kind) {
    case SecondKeyMode::Kind::Off:
    case SecondKeyMode::Kind::NotLoaded: return Json(Json::Object{{"state", Json("off")}});
    case SecondKeyMode::Kind::Broken: return Json(Json::Object{{"state", Json("broken")}});
    case SecondKeyMode::Kind::On: break;
  }
  // Reading the settings directly is sound here because the other kinds have already returned.
  const Settings& settings = state.mode.settings;
  Json::Array holders;
  holders.reserve(settings.holders.size());
  for (const Holder& h : settings.holders) holders.push_back(holder_to_value(h));
  return Json(Json::Object{
      {"state", Json("on")},
      {"holders", Json(std::move(holders))},
      {"rules", second_key_rules_to_value(settings.rules)},
      {"wait_minutes", Json(settings.wait_secs / 60)},
      {"version", Json(settings.version)},
      {"currency", Json(settings.currency)},
      {"waiting", Json(static_cast<std::uint64_t>(state.pending.size()))},
  });
}

void second_key_pending_remove(SecondKeyState& state, std::string_view ask_id) {
  const auto found = state.pending.find(ask_id);
  // An id that is not there is left alone, so removing twice does no harm.
  if (found != state.pending.end()) state.pending.erase(found);
}

std::optional<Pending> first_expired_pending(const SecondKeyState& state, std::int64_t now) {
  for (const auto& [id, entry] : state.pending) {
    // Strictly less: an entry whose deadline is 50 is not expired at 50, but is at 51.
    if (entry.deadline < now) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> first_pending_without_open_ask(const SecondKeyState& state,
                                                          const std::map<std::string, Ask, std::less<>>& asks) {
  for (const auto& [id, entry] : state.pending) {
    // The id is copied out of the map, so it outlives the erasing of its entry.
    if (!ask_is_open(asks, id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> first_pending_with_open_ask(const SecondKeyState& state,
                                                       const std::map<std::string, Ask, std::less<>>& asks) {
  for (const auto& [id, entry] : state.pending) {
    if (ask_is_open(asks, id)) return id;
  }
  return std::nullopt;
}

}  // namespace korva
