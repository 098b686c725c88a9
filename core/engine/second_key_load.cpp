#include "core/engine/second_key_load.hpp"

#include "core/engine/engine.hpp"

namespace korva {

void load_second_key(Engine&) {}

void save_second_key_state(const Engine&) {}

std::string second_key_state_payload(const SecondKeyState&) { return {}; }

void apply_second_key(Engine&, RuleVerdict&, const Request&, std::int64_t) {}

}  // namespace korva
