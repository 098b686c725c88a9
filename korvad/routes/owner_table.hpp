#pragma once
// The owner's routes that the request loop serves before the API
// dispatcher, and the route families of other subsystems it hands on.

#include <optional>
#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// The reply of the first row of the table that takes the request, or none
// when the request goes on to the dispatcher. Called for the owner only.
// Rows whose handlers belong to subsystems not built yet answer 501
// not_implemented.
std::optional<ApiReply> serve_owner_routes(ServiceContext& context, std::string_view method,
                                           std::string_view target, std::string_view body);

}  // namespace korva
