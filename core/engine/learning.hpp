#pragma once
// Learning from what a new agent actually does. Each agent is watched for a
// window of days (an observation in learn.json); on the person's request the
// service turns what the agent did in the window into a proposal (kept in
// learn-proposals.json): ask this agent first for actions the base rules
// allow everyone but it never used, and save the read and write answers the
// person keeps giving the same way.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine_view.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/approval.hpp"

namespace korva {

inline constexpr const char* kLearnFile = "learn.json";
inline constexpr const char* kLearnProposalsFile = "learn-proposals.json";

// The window a newly met agent is watched for, in days, and the longest one
// the person may start by hand.
inline constexpr std::int64_t kLearnDefaultDays = 7;
inline constexpr std::int64_t kLearnMaxDays = 90;

// A proposal needs at least this many decisions over at least this many
// distinct UTC days before it proposes anything.
inline constexpr std::uint32_t kLearnMinDecisions = 20;
inline constexpr std::uint32_t kLearnMinDays = 3;

inline constexpr std::string_view kNotObserving = "not observing this assistant";

enum class ObservationState { Observing, Proposed, Accepted, Dismissed };
inline constexpr std::array<std::string_view, 4> kObservationStateNames = {"observing", "proposed", "accepted",
                                                                           "dismissed"};

struct Observation {
  std::string agent;
  std::int64_t start_ts = 0;
  std::int64_t days = 0;
  ObservationState state = ObservationState::Observing;
  std::optional<std::string> proposal_id;

  friend bool operator==(const Observation&, const Observation&) = default;
};

enum class LearnItemKind { Tighten, Always };
inline constexpr std::array<std::string_view, 2> kLearnItemKindNames = {"tighten", "always"};

// One proposed change. A tighten item has no service and no values.
struct LearnItem {
  LearnItemKind kind = LearnItemKind::Tighten;
  ActionKind action = ActionKind::Read;
  std::optional<std::string> service;
  std::vector<std::string> values;
  std::uint32_t evidence = 0;
  std::uint32_t would_change = 0;

  friend bool operator==(const LearnItem&, const LearnItem&) = default;
};

struct Suggestion {
  std::string id;
  std::string agent;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::uint32_t decisions = 0;
  std::uint32_t days_seen = 0;
  std::uint32_t asked = 0;
  std::uint32_t stopped = 0;
  bool enough_evidence = false;
  std::vector<LearnItem> items;

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// By agent id and by proposal id, in byte order: the order of the files.
using LearnState = std::map<std::string, Observation, std::less<>>;
using LearnProposals = std::map<std::string, Suggestion, std::less<>>;

// ---- JSON forms -------------------------------------------------------------
// Members in the order of the records above.

Json observation_serialize(const Observation& observation);
Json learn_item_serialize(const LearnItem& item);
Json suggestion_serialize(const Suggestion& suggestion);

// Every member is required except `proposal_id` and an item's `service`,
// which read as none when missing or null.
ReadResult<Observation> read_observation(const Json& v);
ReadResult<LearnItem> read_learn_item(const Json& v);
ReadResult<Suggestion> read_suggestion(const Json& v);

// A whole file's text as its map; any failure is the first bad place.
ReadResult<LearnState> learn_state_from_text(std::string_view text);
ReadResult<LearnProposals> learn_proposals_from_text(std::string_view text);

// ---- Files ------------------------------------------------------------------
// Reading gives the empty map for no data folder, a missing file, or a file
// that does not read whole (one bad record spoils it). Saving writes the map
// as pretty JSON through an atomic replace; a file there that does not read
// is first moved aside as "<name>.corrupt-<first 8 hex of its SHA-256>", so
// what it held is not lost to a rewrite from memory. Without a data folder
// nothing is written and the save succeeds.

LearnState load_learn_state(const std::filesystem::path& data_dir);
std::expected<void, std::string> save_learn_state(const std::filesystem::path& data_dir, const LearnState& state);
LearnProposals load_learn_proposals(const std::filesystem::path& data_dir);
std::expected<void, std::string> save_learn_proposals(const std::filesystem::path& data_dir,
                                                      const LearnProposals& proposals);

// ---- Observations -----------------------------------------------------------

// The decision meets an agent: when learn.json has no observation for it
// (and it is not the practice agent "demo"), one starts now for the default
// window, is saved and logged as a "learn-start" config-change. An agent
// already observed keeps its observation. True when one was started.
bool learn_observe_new_agent(const EngineView& engine, std::string_view agent, std::int64_t now);

// The person starts watching an agent (again): its observation is replaced
// by a fresh one from `now` for `days` (the default window when none,
// clamped to 0 to kLearnMaxDays), saved and logged as "learn-start" with
// the window as asked for, before clamping. Gives the error text of a failed
// save, and then writes no entry.
std::expected<void, std::string> learn_start(const EngineView& engine, std::string_view agent,
                                             std::optional<std::int64_t> days, std::int64_t now);

// ---- Proposals --------------------------------------------------------------

// The proposal's id: the first 12 hex digits of the SHA-256 of the canonical
// JSON of {agent, start, end, items}.
std::string learn_proposal_id(std::string_view agent, std::int64_t window_start, std::int64_t window_end,
                              const std::vector<LearnItem>& items);

// Makes a proposal for the agent from its observation's start up to `now`,
// stores it, marks the observation "proposed" and records a "learn-proposal"
// config-change in the ledger. Fails only with kNotObserving when learn.json
// holds no observation for the agent; failed writes do not fail it.
std::expected<Suggestion, std::string> learn_propose(const EngineView& engine, std::string_view agent,
                                                     std::int64_t now);

// ---- Accepting a proposal --------------------------------------------------
// Iterator steps over a proposal's items from `cursor`, each moving the
// cursor past the item it yields. Kinds are matched exactly.

// The next "always" item as the saved answer it becomes: kind `answer`, id
// "learn-" + proposal id + "-" + the action's wire name, the proposal's
// agent, the item's action, service and values, every other limit absent.
// No undo record is made for it.
std::optional<Approval> next_always_item_approval(const Suggestion& proposal, std::size_t& cursor);

// The would-change count of the next "always" item.
std::optional<std::uint32_t> next_always_would_change(const Suggestion& proposal, std::size_t& cursor);

// The next "tighten" item, which the service turns into a rule.
const LearnItem* next_tighten_item(const Suggestion& proposal, std::size_t& cursor);

}  // namespace korva
