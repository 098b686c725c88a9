#include "korvad/routes/reload.hpp"

#include <utility>

#include "core/engine/engine.hpp"
#include "korvad/service_helpers.hpp"
#include "korvad/startup.hpp"

namespace korva {

ApiReply reload_route(ServiceContext& context) {
  auto opened = engine_open_handle(context.data_dir);
  Json body = Json::object();
  context.damaged_store.reset();
  if (opened) {
    context.engine = std::move(*opened);
    context.engine->effects.cancel_providers = context.cancel_providers;
    body.set("ok", true);
  } else {
    context.engine.reset();
    // A damaged store is reported as at start-up, so korvad.log names the
    // file whichever way the service came to refuse.
    if (opened.error().kind() == EngineOpenError::Kind::Damaged) {
      context.damaged_store = StoreFault{opened.error().file(), opened.error().detail()};
      say_line(context.data_dir, engine_open_failure_line(opened.error()));
    }
    body.set("ok", false);
    body.set("error", opened.error().text());
  }
  return ApiReply{200, std::move(body)};
}

}  // namespace korva
