#pragma once
// The list of open asks the person's ask screen shows: for each question
// still waiting, what the agent wants to do, the values and where they came
// from, the engine's advice, any agent-written script, how long the
// question waits and what happens then, and whether a second key is needed.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

struct Ask;
struct Engine;
struct SecondKeyState;

// A local minute of the day as "HH:MM", the hours taken modulo 24.
std::string minute_of_day_text(std::uint32_t minute);

// The number, a blank and the unit, with "s" added unless the number is 1.
std::string plural_count(std::uint64_t count, std::string_view unit);

// The sentence telling the person how long an ask waits and what its
// time-out does.
std::string ask_wait_text(const WaitSettings& wait);

// The second-key object of one ask: the rule its request trips, whether the
// person's first key is in and until when it waits, and the holders while
// settings are in force; null when no rule applies.
Json ask_second_key_value(const Ask& ask, const SecondKeyState& second_key);

// One item of the list for one ask.
Json ask_list_item(const Ask& ask, const SecondKeyState& second_key);

// {"asks": [...]}: one item per waiting, held or parked ask, in the byte
// order of the ids. The time sweep runs first at `now`, so asks whose wait
// ran out are left out; a sweep that fails to save does not stop the list.
Json asks_list_json(Engine& engine, std::int64_t now);

}  // namespace korva
