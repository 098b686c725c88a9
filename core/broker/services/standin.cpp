/*
 * Makes a random key outside the lock, enters it under the map's mutex and returns the same text,
 * so the caller's copy matches the map's.
 */
#include "core/broker/services/standin.hpp"

#include "core/foundation/codec.hpp"
#include "core/platform/random.hpp"

namespace korva {

std::string new_standin(StandinMap& map, std::string_view service, std::string_view vault_name,
                        std::string_view agent) {
  std::string key = std::string(kStandinPrefix) + hex_lower(random_bytes(20));
  std::lock_guard lock(map.mutex);
  map.entries.insert_or_assign(key, StandinEntry{std::string(service), std::string(vault_name), std::string(agent)});
  return key;
}

}  // namespace korva
