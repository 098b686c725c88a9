/*
 * Turns built-in profile texts into a map from id to shared, constant profile, lets extra profiles
 * join that map, and builds undo handles from a profile's cancel section. Each registry operation
 * runs start() first and takes mutex_ after it, so the map is filled before it is read or changed.
 * The free functions work on one process-wide registry, whose texts come from embedded config
 * files.
 */
#include "core/broker/exchanges/profile_registry.hpp"

#include <system_error>
#include <utility>

#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

constexpr std::string_view kBuiltinInvalid = "built-in exchange profile is valid";
constexpr std::string_view kOrderKindSuffix = "-order";
constexpr std::size_t kMaxHandleValue = 80;

std::string builtin_profile_path(std::string_view id) {
  std::string path = "config/exchange-";
  path += id;
  path += ".json";
  return path;
}

// The text the built-in texts are searched for: "id": "<id>".
std::string id_form(std::string_view id) {
  std::string out = "\"id\": \"";
  out += id;
  // The closing quote ends the id: without it an extra profile called krak would be found inside
  // "id": "kraken" and dropped.
  out += '"';
  return out;
}

}  // namespace

bool is_handle_value(std::string_view text) {
  if (text.empty() || text.size() > kMaxHandleValue) return false;
  for (char c : text) {
    // Explicit ranges do not depend on the locale, and bytes above 127 fall outside them whether
    // char is signed or not. The colon is refused too, as cancel_handle_for uses it to separate
    // values.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> builtin_profile_texts() {
  std::vector<std::string_view> texts;
  for (std::string_view id : kBuiltinProfileIds) {
    const auto text = embedded_file(builtin_profile_path(id));
    if (!text) fatal(kBuiltinInvalid);
    texts.push_back(*text);
  }
  return texts;
}

std::vector<Profile> builtin_exchange_profiles() {
  std::vector<Profile> profiles;
  for (std::string_view text : builtin_profile_texts()) {
    auto profile = profile_from_json_text(text);
    if (!profile) fatal(kBuiltinInvalid);
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

ProfileRegistry::ProfileRegistry(std::vector<std::string> builtin_texts) : builtin_texts_(std::move(builtin_texts)) {}

void ProfileRegistry::start() const {
  // The map is filled without mutex_: other callers wait in call_once until the parse is done, and
  // no operation touches the map before start() returns. The members are mutable so that a const
  // lookup can trigger this.
  std::call_once(started_, [this] {
    for (const std::string& text : builtin_texts_) {
      auto profile = profile_from_json_text(text);
      if (!profile) fatal(kBuiltinInvalid);
      builtin_ids_.insert(profile->id);
      // The id is copied out first, as the order in which the arguments below are evaluated is
      // unspecified and one of them moves the profile away.
      std::string id = profile->id;
      profiles_.insert_or_assign(std::move(id), std::make_shared<const Profile>(std::move(*profile)));
    }
  });
}

// A C++ reader-writer lock has no poisoned state; what can fail is taking
// it (a system error), which the operations answer the way a poisoned lock
// is answered: nothing found, nothing listed, nothing added.

std::shared_ptr<const Profile> ProfileRegistry::lookup_profile(std::string_view id) const {
  start();
  try {
    std::shared_lock lock(mutex_);
    const auto it = profiles_.find(id);
    return it == profiles_.end() ? nullptr : it->second;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::vector<std::string> ProfileRegistry::profile_ids() const {
  start();
  try {
    std::shared_lock lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(profiles_.size());
    for (const auto& [id, profile] : profiles_) ids.push_back(id);
    return ids;
  } catch (const std::system_error&) {
    return {};
  }
}

std::vector<std::string> ProfileRegistry::stand_in_header_names() const {
  start();
  try {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [id, profile] : profiles_) {
      names.insert(names.end(), profile->stand_in_headers.begin(), profile->stand_in_headers.end());
    }
    return names;
  } catch (const std::system_error&) {
    return {};
  }
}

std::expected<std::vector<std::string>, std::string> ProfileRegistry::add_extra_profiles(
    std::vector<Profile> profiles) {
  start();
  // Declared outside the try so that the lock outlives it and covers the whole loop below; the
  // handler then deals with a failure to lock and nothing else.
  std::unique_lock<std::shared_mutex> lock;
  try {
    lock = std::unique_lock(mutex_);
  } catch (const std::system_error&) {
    return std::unexpected(std::string("lock"));
  }
  std::vector<std::string> added;
  for (Profile& profile : profiles) {
    const std::string form = id_form(profile.id);
    bool builtin = builtin_ids_.contains(profile.id);
    for (const std::string& text : builtin_texts_) {
      if (text.find(form) != std::string::npos) builtin = true;
    }
    // The id check beside the text search keeps a built-in profile whose
    // text writes its id in another form from being replaced as well.
    if (builtin) continue;
    added.push_back(profile.id);
    std::string id = profile.id;
    profiles_.insert_or_assign(std::move(id), std::make_shared<const Profile>(std::move(profile)));
  }
  return added;
}

ProfileRegistry& profile_registry() {
  // The static is initialised once even when several threads arrive together. The registry can be
  // neither copied nor moved, so the lambda has to return a temporary that is built in place.
  static ProfileRegistry registry = [] {
    std::vector<std::string> texts;
    for (std::string_view text : builtin_profile_texts()) texts.emplace_back(text);
    return ProfileRegistry(std::move(texts));
  }();
  return registry;
}

std::shared_ptr<const Profile> lookup_profile(std::string_view id) { return profile_registry().lookup_profile(id); }

std::vector<std::string> profile_ids() { return profile_registry().profile_ids(); }

std::vector<std::string> stand_in_header_names() { return profile_registry().stand_in_header_names(); }

std::expected<std::vector<std::string>, std::string> add_extra_profiles(std::vector<Profile> profiles) {
  return profile_registry().add_extra_profiles(std::move(profiles));
}

std::optional<std::string> cancel_handle_for(const ProfileRegistry& registry, std::string_view kind,
                                             const Json& reply, const Json& order_input) {
  if (!kind.ends_with(kOrderKindSuffix)) return std::nullopt;
  // For okx-order this keeps the first 9 - 6 = 3 characters, okx; the suffix test above keeps the
  // subtraction from wrapping. The bare kind -order looks up an empty id.
  const auto profile = registry.lookup_profile(kind.substr(0, kind.size() - kOrderKindSuffix.size()));
  if (!profile || !profile->cancel) return std::nullopt;
  std::string handle(kind);
  // With the entries res:id and req:pair, a reply id of A1 and a pair of X.Y, good-order grows to
  // good-order:A1:X.Y. One entry that fails discards the whole handle, and an empty list gives the
  // kind alone.
  for (const std::string& entry : profile->cancel->handle) {
    const Json* value = nullptr;
    if (entry.starts_with("res:")) {
      value = json_path_get(reply, std::string_view(entry).substr(4));
    } else if (entry.starts_with("req:")) {
      value = json_member(order_input, std::string_view(entry).substr(4));
    } else {
      return std::nullopt;
    }
    // A value that was not found leaves a null pointer, which has no text; a JSON null has the
    // empty text, which is_handle_value refuses.
    const std::optional<std::string> text = json_value_text(value);
    if (!text || !is_handle_value(*text)) return std::nullopt;
    handle += ':';
    handle += *text;
  }
  return handle;
}

std::optional<std::string> cancel_handle_for(std::string_view kind, const Json& reply, const Json& order_input) {
  return cancel_handle_for(profile_registry(), kind, reply, order_input);
}

}  // namespace korva
