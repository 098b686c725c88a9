#pragma once
// Stand-in keys: random texts that agents hold in place of the person's real
// keys. The broker knows each one by the service and the vault name of the
// real key, and by the agent it was made for when the person named one; the
// map lives in memory only, so no stand-in survives a restart.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kStandinPrefix = "korva-standin-";

struct StandinEntry {
  std::string service;
  std::string vault_name;
  // The engine's id of the agent the person made this key for ("claude-code",
  // "mcp:cursor"): its calls are decided and asked about as that agent's. An
  // empty text for a key made without naming one: the broker's own name
  // stands then, as it always has.
  std::string agent = {};

  friend bool operator==(const StandinEntry&, const StandinEntry&) = default;
};

// Stand-in key to its entry, ordered by the key's bytes, behind its own
// mutex: hold it for one lookup or change only.
struct StandinMap {
  std::mutex mutex;
  std::map<std::string, StandinEntry> entries;
  // The keys the stop revoked, each with its service, so an agent still
  // holding one is told, in its service's own form, why it no longer works.
  std::map<std::string, std::string> revoked;
};

// A new stand-in key, "korva-standin-" and the 40 lower-case hex digits of 20
// fresh random bytes, entered into the map for the service, vault name and
// agent (empty for none).
// The key is made before the lock is taken. A failing random source is fatal:
// no stand-in is ever made without fresh random bytes.
std::string new_standin(StandinMap& map, std::string_view service, std::string_view vault_name,
                        std::string_view agent = {});

}  // namespace korva
