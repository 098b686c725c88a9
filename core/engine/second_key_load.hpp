#pragma once
// Loading and saving the second key's working state, and the decision's
// second-key step.

#include <cstdint>
#include <string>

#include "core/engine/second_key_state.hpp"
#include "core/model/request.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

struct Engine;

inline constexpr std::string_view kSecondKeyStateFile = "second_key_state.json";
inline constexpr std::string_view kSecondKeyStateKind = "halvion.korva.second-key-state";

// (Re)loads the mode from second_key.json checked against the ledger, and
// the known payees from the ledger; on the first load also the pending
// entries and granted asks from second_key_state.json.
void load_second_key(Engine& engine);

// Writes second_key_state.json signed with the owner key; nothing without
// a data folder or owner key, and a failed write is ignored.
void save_second_key_state(const Engine& engine);

// The canonical payload text of the state file.
std::string second_key_state_payload(const SecondKeyState& state);

// The decision's second-key step, for a verdict that is not a deny.
void apply_second_key(Engine& engine, RuleVerdict& verdict, const Request& request, std::int64_t now);

}  // namespace korva
