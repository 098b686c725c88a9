#include "core/engine/ask_list.hpp"
#include "core/engine/engine.hpp"
#include "korvad/routes/asks.hpp"

namespace korva {

ApiReply asks_list_route(Engine& engine, std::int64_t now) {
  return ApiReply{200, asks_list_json(engine, now)};
}

}  // namespace korva
