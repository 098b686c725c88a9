#pragma once
// The owner's learning routes: start watching an agent, ask for a proposal,
// accept or dismiss it, and list the watched agents.

#include <cstdint>
#include <optional>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// The body's `days` when it is a whole JSON number that fits a signed
// 64-bit integer; none otherwise (absent, text, a fraction, too large).
std::optional<std::int64_t> learn_days_member(const Json& body);


}  // namespace korva
