#pragma once
// The person's "stop everything" button and its way back: the stop makes
// every later decision a deny, ends the asks still waiting, withdraws the
// grants and one-time approvals and asks the services that can undo a
// pending lasting effect to cancel it. The service keeps running. The
// switch outlives restarts in killed.flag.

#include <cstdint>
#include <expected>
#include <string>

namespace korva {

struct Engine;

// Stops everything at `now`. Every step runs even when one fails: the switch
// is on in memory, the asks are ended and the approvals withdrawn as far as
// their store lets, and every cancel asked for is recorded. The first
// failure's text comes back at the end: killed.flag that could not be
// written ("cannot write killed.flag: " and the system's text), or the asks
// store's error.
std::expected<void, std::string> engine_kill(Engine& engine, std::int64_t now);

// Clears the switch (removing killed.flag; a failure there is ignored) and
// writes the "resume" entry, whose failure is the only error. Agents the
// stop-after-blocks limit stopped while the switch was on are released.
std::expected<void, std::string> resume_after_kill(Engine& engine, std::int64_t now);

// Ends the whole-service pause; writes "supervision-resume" only when a
// pause was set.
void supervision_resume(Engine& engine, std::int64_t now);

}  // namespace korva
