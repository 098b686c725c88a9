#pragma once
// The overview report: one JSON object that tells at a glance what is going
// on right now (stopped or paused, which agents are connected and what they
// did today, what waits for the person, the last seven days) and what the
// base rules let every agent do from the start. The tray polls it every two
// seconds, so it reads a bounded slice of the ledger.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/engine/engine_view.hpp"
#include "core/foundation/json.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// The installations found under <data_dir>/backups, by client name: true
// when any installation of that client lets actions through while the
// service cannot be reached. Folders or manifests that do not read are
// passed over; no data folder gives an empty map.
std::map<std::string, bool> hook_client_map(const std::filesystem::path& data_dir);

// {"allow": [...], "ask": [...], "never": [...]}: every action kind once,
// under the loosest mode the base layers give it for every agent, in action
// kind order; a kind no base rule covers is under "never".
Json base_action_modes(const RuleSet& rules);

// The same modes as one sentence for a person, in action kind order and in
// the words of the app's Today screen: "Safe start: allowed without asking:
// reading; asks you first: changing files, sending, deleting; stopped:
// withdrawing." Groups without a kind are left out. The tool shows this
// text and the app builds the same one from the modes, so both say the
// same of the rules in force.
std::string safe_start_sentence(const RuleSet& rules);

// The report at `now` with the local time zone `utc_offset` seconds east of
// UTC. Sweeps the ask time-outs first, so asks whose wait ran out are not
// counted as waiting. Never fails: a store that does not read adds nothing.
Json overview_json(const EngineView& engine, std::int64_t now, std::int64_t utc_offset);

}  // namespace korva
