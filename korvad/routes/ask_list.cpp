#include "core/engine/ask_list.hpp"
#include "core/engine/engine.hpp"
#include "korvad/routes/asks.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {

ApiReply asks_list_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  return ApiReply{200, asks_list_json(engine, now)};
}

}  // namespace korva
