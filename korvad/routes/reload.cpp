#include "korvad/routes/reload.hpp"

#include <utility>

#include "core/engine/engine.hpp"

namespace korva {

ApiReply reload_route(ServiceContext& context) {
  auto opened = engine_open_handle(context.data_dir);
  Json body = Json::object();
  if (opened) {
    context.engine = std::move(*opened);
    body.set("ok", true);
  } else {
    context.engine.reset();
    body.set("ok", false);
    body.set("error", opened.error().text());
  }
  return ApiReply{200, std::move(body)};
}

}  // namespace korva
