#pragma once
// The API dispatcher: every request the request loop does not answer itself.

#include <optional>
#include <string>
#include <string_view>

#include "korvad/api_reply.hpp"

namespace korva {

// Serves one request. `non_owner` is true for connector and agent callers;
// `target` is the request target as received, query included;
// `proven_agent` is the registry id of the agent whose token came with the
// request. Without a decision engine every route refuses the way routes do
// while the engine is not loaded: 503 {"error":"rules_not_verified"}.
ApiReply handle_api(bool non_owner, std::string_view method, std::string_view target, std::string_view body,
                    const std::optional<std::string>& proven_agent);

}  // namespace korva
