#pragma once
// The owner's broker routes under /v1/broker/. While no broker runs every
// path there answers 404 broker_not_enabled; while one runs the status
// route answers and the routes that manage keys, connections, the crypto
// policy and saved copies answer 501 until they are built.

#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/background.hpp"

namespace korva {

// `broker` is null while no broker runs.
ApiReply broker_routes(const BrokerHandle* broker, std::string_view method, std::string_view target,
                       std::string_view body);

}  // namespace korva
