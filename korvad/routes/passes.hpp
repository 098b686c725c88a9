#pragma once
// The owner's pass routes: making a pass from a sentence, revoking one,
// turning the autonomy dial and listing what the pass store holds.

#include <cstdint>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;


}  // namespace korva
