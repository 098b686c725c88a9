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

// An agent token may report only its own effects and never attach a
// handle: a handle planted by an agent would have the stop cancel whatever
// it names on the person's account. Either refusal is 403 agent_mismatch
// with an "agent-mismatch" entry, as the dispatcher writes one.
ApiReply hook_effect_route(Engine& engine, const Json& body, const EffectCaller& caller, std::string_view path,
                           std::int64_t now);

}  // namespace korva
