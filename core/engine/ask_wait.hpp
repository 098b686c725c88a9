#pragma once
// How long an ask waits for the person and what its time-out does. There is
// no timer: the sweep runs whenever the engine or a view needs the asks up to
// date, with the time given by the caller.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/engine/asks_error.hpp"
#include "core/engine/asks_store.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// The seconds a wait choice stands for when the wait starts at local minute
// `start_minute`; none for a wait until answered. A wait until a minute of
// the day that equals the start minute lasts a full day, never zero.
std::optional<std::uint64_t> ask_wait_seconds(const WaitChoice& choice, std::uint16_t start_minute);

// The time sweep at `now`: every waiting or held ask whose surfacing time
// has come is moved to waiting, held or timed out as its wait settings say;
// only asks whose status changes are saved. A failed save ends the sweep with
// `Db`; the asks changed before it stay changed.
AsksResult<void> update_ask_timeouts(AsksStore& store, std::int64_t now);

// Replaces the wait settings of an open (waiting, held or parked) ask and
// saves it; its status is left to the next sweep. Unknown id: `UnknownAsk`;
// any other status: `AlreadyAnswered`.
AsksResult<void> set_ask_wait(AsksStore& store, std::string_view ask_id, const WaitSettings& wait);

}  // namespace korva
