#pragma once
// The owner's pass routes: making a pass from a sentence, revoking one,
// turning the autonomy dial and listing what the pass store holds.

#include <cstdint>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

ApiReply pass_create_route(Engine& engine, const Json& body, std::int64_t now, std::int64_t utc_offset);
ApiReply pass_revoke_route(Engine& engine, const Json& body, std::int64_t now);
ApiReply dial_route(Engine& engine, const Json& body, std::int64_t now);
ApiReply pass_list_route(Engine& engine, std::int64_t now, std::int64_t utc_offset);

}  // namespace korva
