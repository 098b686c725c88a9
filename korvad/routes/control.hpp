#pragma once
// The owner's controls of the whole service: pause the small questions,
// pause the service as a whole, end either pause, stop everything and
// resume after a stop. All need a loaded engine; without one they answer
// 503 rules_not_verified and change nothing.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// `secs` when it is a JSON integer that fits a signed 64-bit number; none
// for anything else (a string, a fraction, null, a number out of range) and
// for a body that is not an object.
std::optional<std::int64_t> body_integer(const Json& body, std::string_view name);

// The routes themselves (pause, korva/pause, korva/resume, pause/end, kill,
// resume) are rows of the route table, served by handlers in control.cpp.
}  // namespace korva
