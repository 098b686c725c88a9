#pragma once
// The broker's handling of one agent request, from the request the
// connection read to the one reply it writes: the service and the stand-in
// key, the connection's preset, the exchange gates, the decision asked of
// the service's own hook routes with the connector token, the real key,
// the copy before a document edit, the upstream call, the reports after
// it, and the reply. The pipeline never touches the decision engine
// directly; it is one more caller of the service's loopback API.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker/call/one_reading.hpp"
#include "core/broker/transport/broker_listener.hpp"
#include "core/broker/transport/broker_state.hpp"
#include "core/foundation/json.hpp"
#include "core/net/hook_client.hpp"

namespace korva {

// The agent id of a stand-in key that belongs to no connection.
inline constexpr std::string_view kBrokerAgent = "mcp:broker";

// Reads the request, runs it through the steps and writes exactly one
// reply: one of the broker's JSON refusals, or the upstream's status and
// body as they came.
void handle_broker_request(BrokerState& state, const BrokerRequest& request, BrokerStream& stream);


// "broker-<ms since 1970>-<n>", n counting from 0 over the whole process.
std::string next_tool_call_id();

// What a connection created, from a successful POST: a document's id from
// "__create_document" replies, a draft's id from "__create_draft" replies.
void record_owned(BrokerState& state, const ConnectionLink& link, std::string_view tool_name,
                  const Json& response);

}  // namespace korva
