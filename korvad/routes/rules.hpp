#pragma once
// The owner's rule changes: a whole rule set as JSON or YAML, one switch per
// action kind, new spaces and promotions between environments, all ending in
// the same signed save and the same reply; and the practice question.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/policy/signed_rules.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// The save step over the engine's live rules, owner key, data folder and
// ledger.
std::expected<std::uint64_t, RulesSaveError> save_engine_rules(Engine& engine, RuleSet rules, std::int64_t now);

// 200 {"ok": true, "version": n} for a save; 422 {"error": "widens",
// "layer", "rule", "action"} for a widening rule; 422 {"error": code,
// "detail": debug text} for every other failure.
ApiReply rules_saved_reply(const std::expected<std::uint64_t, RulesSaveError>& saved);

// The routes (rules, rules/yaml, rules/simple, demo, answers/undo,
// answers/remove, spaces, promote, promote/diff) are rows of the route
// table, served by handlers in rules.cpp. Each works on a loaded engine:
// the route table answers 503 rules_not_verified while none is loaded.
}  // namespace korva
