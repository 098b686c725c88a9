#pragma once
// What every route's handler is given: one request as the dispatcher has
// read it, and the service it runs in. Each row of the route table
// (core/model/route_table.hpp) names one handler, and every handler has the
// same form, ApiReply handler(RouteCall&), so adding a route is one row and
// one handler.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/action/lineage_writer.hpp"
#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/service_context.hpp"

namespace korva {

struct Engine;

struct RouteCall {
  ServiceContext& context;
  std::string_view method;
  std::string_view target;  // as received, query included
  std::string_view path;    // the target before the first '?'
  std::string_view query;   // after the first '?'; empty without one
  std::string_view body_text;
  // The body as routes read it (request_body_value): the pre-hook takes the
  // tool's input out of it.
  Json& body;
  // One clock reading for the whole request.
  std::int64_t now = 0;
  std::int64_t offset = 0;
  bool non_owner = false;
  // The registry id of the agent whose token came with the request.
  const std::optional<std::string>& proven_agent;
  // The agent the call speaks for, as its body claims it.
  std::string_view agent;
  // Where what the call says the agent read is recorded.
  LineageSink lineage;
  RouteParams params;
  // How long a phone pairing waits for its link's answer.
  std::chrono::milliseconds pair_wait{0};

  // The loaded engine. Only for a row that needs one: the table has
  // answered for a missing engine before such a row's handler runs.
  Engine& engine() const { return *context.engine; }
};

using RouteHandler = ApiReply (*)(RouteCall&);

// Every row's handler, declared from the table; each is defined next to the
// routes of its family.
#define KORVA_ROUTE_DECLARE(method, path, query, caller, no_engine, name, handler, page) \
  ApiReply handler(RouteCall& call);
KORVA_API_ROUTES(KORVA_ROUTE_DECLARE)
#undef KORVA_ROUTE_DECLARE

}  // namespace korva
