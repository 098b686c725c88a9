#pragma once
// The second key as the engine holds it: whether settings are in force,
// the actions waiting for a holder, the asks a holder granted, the payees a
// second key accepted before; and what is read from it: which rule a
// request trips, the status report, and the scans the main loop runs over
// the waiting actions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json.hpp"
#include "core/model/request.hpp"

namespace korva {

// Settings in force, none, a settings file that failed its checks, or not
// looked at yet. Until the first load nothing is known about the files, so
// no rule applies and the status reads "off"; an engine without a data
// folder never leaves that mode.
struct SecondKeyMode {
  enum class Kind : std::uint8_t { Off, On, Broken, NotLoaded };

  Kind kind = Kind::Off;
  Settings settings;  // meaningful only for `On`

  static SecondKeyMode off() { return {Kind::Off, {}}; }
  static SecondKeyMode on(Settings settings) { return {Kind::On, std::move(settings)}; }
  static SecondKeyMode broken() { return {Kind::Broken, {}}; }
  static SecondKeyMode not_loaded() { return {Kind::NotLoaded, {}}; }

  // The settings when they are in force, else none.
  const Settings* in_force() const { return kind == Kind::On ? &settings : nullptr; }

  friend bool operator==(const SecondKeyMode&, const SecondKeyMode&) = default;
};

struct SecondKeyState {
  // The engine starts here; load_second_key decides off, on or broken.
  SecondKeyMode mode = SecondKeyMode::not_loaded();
  // By ask id, in the ids' byte order.
  std::map<std::string, Pending, std::less<>> pending;
  std::vector<std::string> granted;
  std::set<std::string, std::less<>> known_payees;  // payee keys
  std::int64_t clock = 0;
};

// The holder with this id while settings are in force.
std::optional<Holder> find_second_key_holder(const SecondKeyMode& mode, std::string_view id);

// The rule a request trips, or none. Off and not loaded trip nothing; broken settings
// count as a limit of 0 with both flags on, in euros. For money actions
// (pay, spend, trade, withdraw): an amount known to be above the limit
// trips "pay_over"; then a missing or unknown payee trips "new_payee" when
// that rule is on; then an amount that cannot be compared (none, or in
// another currency) trips "pay_over" when there is a limit. Send, share and
// push trip "publish_or_send" when that rule is on.
std::optional<std::string_view> second_key_rule_for(const SecondKeyState& state, const Request& request);

// {"state": "on", holders, rules, wait_minutes, version, currency, waiting},
// {"state": "off"} (also before the first load) or {"state": "broken"}.
Json second_key_status_json(const SecondKeyState& state);

void second_key_pending_remove(SecondKeyState& state, std::string_view ask_id);

// Scans over the waiting actions in ask-id order. The ids they give are the
// keys the entries are kept under, so removing by them always takes the
// entry found and the main loop moves on. An ask is open here while
// it is waiting, held, timed out or parked: a timed-out ask can still be
// answered, so its second key may still come.
std::optional<Pending> first_expired_pending(const SecondKeyState& state, std::int64_t now);
std::optional<std::string> first_pending_without_open_ask(const SecondKeyState& state,
                                                          const std::map<std::string, Ask, std::less<>>& asks);
std::optional<std::string> first_pending_with_open_ask(const SecondKeyState& state,
                                                       const std::map<std::string, Ask, std::less<>>& asks);

}  // namespace korva
