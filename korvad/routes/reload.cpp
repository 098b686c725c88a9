/*
 * Replaces the service's engine by opening the data folder again, and words the log line for an
 * opening that failed. The handler passes on its context, and the route leaves the outcome there:
 * a fresh engine, or none at all and, for a damaged store, the fault beside it.
 */
#include "korvad/routes/reload.hpp"

#include <utility>

#include "core/engine/engine.hpp"
#include "korvad/routes/route_call.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {

ApiReply reload_route(ServiceContext& context) {
  auto opened = engine_open_handle(context.data_dir);
  Json body = Json::object();
  // Cleared on both paths, so an earlier fault does not outlive a reload that succeeds or fails
  // for another reason.
  context.damaged_store.reset();
  if (opened) {
    context.engine = std::move(*opened);
    // Copied, not moved, so the context can hand them to the next engine too.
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
  // A failed opening is also 200; the caller has to read "ok".
  return ApiReply{200, std::move(body)};
}

std::string engine_open_failure_line(const EngineOpenError& error) {
  if (error.kind() == EngineOpenError::Kind::Damaged) {
    return "korvad: " + error.text() + "; " + error.file() +
           " is kept as it is and every decision is deny until it is moved aside (korva recover, then reload)";
  }
  return "korvad: " + error.text() + "; every decision is deny until the rules are fixed (korva init, then reload)";
}

ApiReply serve_reload(RouteCall& call) { return reload_route(call.context); }

}  // namespace korva
