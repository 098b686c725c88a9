#pragma once
// The registry of exchange profiles: the twelve built-in profiles, compiled
// into the program, and the owner-signed extra profiles the broker adds
// once at its start. Profiles are immutable once registered and are handed
// out as shared references, so a reader keeps its profile without the lock.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/exchanges/profile.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The ids of the built-in profiles in the order of their table.
inline constexpr std::string_view kBuiltinProfileIds[] = {"kraken", "binance", "coinbase", "okx",
                                                          "bybit",  "bitget",  "kucoin",   "gate",
                                                          "bitstamp", "bitfinex", "gemini", "cryptocom"};

// The compiled-in JSON text of each built-in profile, in table order. Each
// writes its own id as "id": "<id>", which add_extra_profiles relies on.
std::vector<std::string_view> builtin_profile_texts();

// The built-in profiles, parsed, in table order. A text that does not parse
// can only come from a faulty build and stops the process with "built-in
// exchange profile is valid".
std::vector<Profile> builtin_exchange_profiles();

class ProfileRegistry {
 public:
  // A registry whose built-in profiles are these texts. They are parsed on
  // the first use of any operation, exactly once however many threads
  // arrive; one that does not parse stops the process as above.
  explicit ProfileRegistry(std::vector<std::string> builtin_texts);

  ProfileRegistry(const ProfileRegistry&) = delete;
  ProfileRegistry& operator=(const ProfileRegistry&) = delete;

  // The profile registered under exactly this id; none when there is none
  // or the lock cannot be taken.
  std::shared_ptr<const Profile> lookup_profile(std::string_view id) const;

  // Every registered id in ascending byte order; empty when the lock cannot
  // be taken.
  std::vector<std::string> profile_ids() const;

  // The stand-in headers of every profile, profile after profile in id
  // order, each list in its own order.
  std::vector<std::string> stand_in_header_names() const;

  // Registers the profiles in the order given and gives the ids it added
  // (an id added twice is listed twice); a later profile replaces an earlier
  // extra one with the same id. A profile whose "id": "<id>" text occurs in
  // any built-in text is dropped, so no built-in profile is ever replaced.
  // Gives the error "lock" and adds nothing when the lock cannot be taken.
  std::expected<std::vector<std::string>, std::string> add_extra_profiles(std::vector<Profile> profiles);

 private:
  void start() const;

  std::vector<std::string> builtin_texts_;
  mutable std::once_flag started_;
  mutable std::shared_mutex mutex_;
  // Filled by start() under the once flag, then changed only under the
  // write lock.
  mutable std::map<std::string, std::shared_ptr<const Profile>, std::less<>> profiles_;
  mutable std::set<std::string, std::less<>> builtin_ids_;
};

// The one registry of the process, made from the built-in texts.
ProfileRegistry& profile_registry();

// The operations above on the process's registry.
std::shared_ptr<const Profile> lookup_profile(std::string_view id);
std::vector<std::string> profile_ids();
std::vector<std::string> stand_in_header_names();
std::expected<std::vector<std::string>, std::string> add_extra_profiles(std::vector<Profile> profiles);

// True for a value an undo handle may hold: 1 to 80 ASCII letters, digits,
// "-", "_" or ".". Handle values end up in the path of a request that
// carries the real key, so nothing that could change that path passes.
bool is_handle_value(std::string_view text);

// The undo handle of a placed exchange order: the kind (a registered id
// followed by "-order", whose profile has a cancel section), then ":" and
// each value the section's `handle` names: "res:" a dotted path into the
// exchange's reply, "req:" one key of the order as it was classified. None
// when anything is missing, or a value's text is empty, longer than 80
// characters or holds a character other than ASCII letters, digits, "-", "_"
// and ".". Order input is JSON null for services that are no exchange.
std::optional<std::string> cancel_handle_for(const ProfileRegistry& registry, std::string_view kind,
                                             const Json& reply, const Json& order_input);
std::optional<std::string> cancel_handle_for(std::string_view kind, const Json& reply, const Json& order_input);

}  // namespace korva
