#pragma once
// What the owner's learning routes do beyond starting a watch and making a
// proposal: accepting a proposal (learned rules and saved answers),
// dismissing one, and the list of watched agents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/engine/engine_view.hpp"
#include "core/engine/learning.hpp"
#include "core/foundation/json.hpp"

namespace korva {

struct Engine;

inline constexpr std::string_view kLearnedLayerPrefix = "Learned: ";

// What an accepted proposal installed: one rule per "tighten" item, one
// saved answer per "always" item.
struct LearnAccepted {
  std::uint32_t rules = 0;
  std::uint32_t approvals = 0;
  // The owner's signature over the canonical JSON of the acceptance
  // snapshot, as it goes into the ledger.
  std::string sig;
};

// The layer a proposal's "tighten" items become: kind agent, named
// "Learned: " and the agent, one ask rule per item in item order.
Layer learned_layer(const Suggestion& proposal);

// Accepts the stored proposal with this id, stopping at the first failure
// with its text: "no owner key", "unknown proposal", "nothing to apply",
// "BadSignature", "SignedSomethingElse", a rules save error's display form
// (such as "NoKey"), an asks store error's text. What was done before a
// failure stays done. On success the agent's observation becomes
// "accepted" and a "learn-accepted" rule-change is in the ledger.
std::expected<LearnAccepted, std::string> learn_accept(Engine& engine, std::string_view proposal_id,
                                                       std::int64_t now);

// The agent's observation, when there is one, becomes "dismissed"; the
// learning state is saved either way and a "learn-dismissed" config-change
// is appended. Failures are not reported.
void learn_dismiss(const EngineView& engine, std::string_view agent, std::int64_t now);

// {"observations": [...]} in agent-id order, each with the agent's label,
// its state, the day of the window it is in, the window's length and end,
// whether the window is over at `now`, and its stored proposal or null.
Json learn_list_json(const std::filesystem::path& data_dir, std::int64_t now);

}  // namespace korva
