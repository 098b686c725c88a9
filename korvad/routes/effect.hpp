#pragma once
// POST /v1/hook/effect: the credential broker reports an action with a
// lasting or irreversible effect, and later the service's undo handle for
// it, so that the stop button can ask for it to be cancelled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// Who is reporting: an agent's own token (its registry id), the connector
// token (the broker, which saw the upstream reply) or the owner's token.
struct EffectCaller {
  bool owner = false;
  std::optional<std::string> proven_agent;
};


}  // namespace korva
