// The handlers of the owner's rows whose routes live elsewhere: the agents
// and coverage views, the device's name and the history of saved copies,
// and the row that answers a path a family does not serve.

#include "core/platform/clock.hpp"
#include "korvad/routes/agents.hpp"
#include "korvad/routes/history.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {

ApiReply not_found_route(RouteCall&) { return error_reply(404, "not_found"); }

ApiReply serve_agents(RouteCall& call) {
  return agents_route(call.context.engine.get(), call.context.data_dir, call.now, utc_offset_secs(call.now));
}

ApiReply serve_coverage(RouteCall& call) {
  const BackgroundHandles& background = call.context.background;
  const BrokerState* broker = background.broker ? background.broker->state.get() : nullptr;
  return coverage_route(call.context.engine.get(), call.now, broker);
}

ApiReply serve_device(RouteCall& call) { return device_route(call.context.data_dir, call.method, call.body_text); }

ApiReply serve_history(RouteCall& call) {
  return history_status_route(running_copy_store(call.context), call.context.data_dir, call.now);
}

ApiReply serve_history_export(RouteCall& call) {
  return history_export_route(running_copy_store(call.context), call.context.data_dir, call.now);
}

}  // namespace korva
