#pragma once
// Turning a decision that needs the person into an ask: the flood limits,
// the ask's number, its wait, when it surfaces (the day and night rhythm),
// the day's interruption count, the engine's advice and what the person is
// shown. An ask never holds the agent's call open: the decision returns at
// once with the ask's id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/decide.hpp"
#include "core/model/request.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

struct Engine;
struct AsksStore;

// What the decision hands over to open an ask.
struct NewAskInput {
  const RuleVerdict& verdict;
  const Request& request;
  std::string_view tool_name;
  const Json& tool_input;
  std::string_view cwd;
  std::vector<Provenance> provenance;
  // Per decisive value, the sentence saying where it came from ("" when none).
  std::vector<std::string> labels;
  std::optional<std::string> command_sha256;
  // The agent-written files the command would run, unanswered so far.
  std::vector<ScriptNote> script;
  // The working folder as shown, before it is made printable.
  std::string shown_cwd;
};

// True when the agent, or all agents together, already have as many open
// asks as allowed: a new one is refused rather than opened.
bool open_ask_limit_reached(const AsksStore& store, std::string_view agent);

// The deny an agent gets when too many asks are open.
Decision too_many_open_asks(Tier tier);

// Opens (or parks for the brief) an ask for the verdict and gives the
// decision the agent gets: ask or pending with the ask's id, a deny for
// too many open asks, or the internal deny when the ask cannot be stored.
Decision open_ask_for(Engine& engine, const NewAskInput& input);

// The number for a new ask as "A" + n, skipping ids already present, with
// q_meta 'next' raised past it. None on a database failure.
std::optional<std::string> next_ask_id(AsksStore& store);

// The Unix time a new ask of this tier surfaces under the rhythm (now when
// there is none, or by day).
std::int64_t ask_surface_at(const std::optional<Rhythm>& rhythm, bool surface_low, Tier tier, std::int64_t now,
                            std::uint16_t minute);

// The one-line text the person is shown of the call: at most 120
// characters, with "…" added when it was longer.
std::string shown_what(std::string_view tool_name, const Json& tool_input);

}  // namespace korva
