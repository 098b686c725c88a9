#include "korvad/routes/owner_table.hpp"

#include "core/platform/clock.hpp"
#include "korvad/routes/agents.hpp"
#include "korvad/routes/broker.hpp"
#include "korvad/routes/history.hpp"
#include "korvad/routes/lane.hpp"
#include "korvad/routes/phone.hpp"
#include "korvad/routes/proof_routes.hpp"
#include "korvad/routes/second_key.hpp"

namespace korva {

std::optional<ApiReply> serve_owner_routes(ServiceContext& context, std::string_view method,
                                           std::string_view target, std::string_view body) {
  // The rows are tried in order against the whole target, query included,
  // and the first that matches serves the request.
  if (target.starts_with("/v1/lane/")) {
    return lane_routes(context.data_dir, context.engine.get(), method, target, body, unix_now());
  }
  if (method == "GET" && target == "/v1/coverage") {
    const BrokerState* broker = context.background.broker ? context.background.broker->state.get() : nullptr;
    return coverage_route(context.engine.get(), unix_now(), broker);
  }
  if (target.starts_with("/v1/broker/")) {
    const BrokerHandle* broker = context.background.broker ? &*context.background.broker : nullptr;
    return broker_routes(broker, method, target, body);
  }
  if (target.starts_with("/v1/proof/")) {
    return proof_routes(context.data_dir, context.engine.get(), method, target, body, unix_now(),
                        context.start_time);
  }
  if (target == "/v1/second-key" || target.starts_with("/v1/second-key/")) {
    if (!context.engine) return error_reply(503, "rules_not_verified");
    return second_key_routes(*context.engine, context.background.holder_links, context.data_dir, method, target,
                             body, unix_now());
  }
  if (target.starts_with("/v1/phone/")) {
    // A relay.json that does not read is no phone that was never paired:
    // the status says broken, and nothing pairs or unpairs over the file
    // until the person has looked at it.
    for (const StoreFault& fault : context.settings_damage) {
      if (fault.file != "relay.json") continue;
      if (method == "GET" && target == "/v1/phone/status") {
        PhoneStatus status;
        status.state = "broken";
        status.error = "relay.json " + fault.fault.substr(fault.fault.starts_with("it ") ? 3 : 0) +
                       "; it is kept as it is: move it aside to pair a phone again";
        return ApiReply{200, phone_status_json(status)};
      }
      Json body = Json::object();
      body.set("error", "relay.json " + fault.fault.substr(fault.fault.starts_with("it ") ? 3 : 0) +
                            "; it is kept as it is: move it aside to pair a phone again");
      return ApiReply{409, std::move(body)};
    }
    PhoneLink* link = context.background.phone_link ? context.background.phone_link->link.get() : nullptr;
    return phone_routes(link, context.data_dir, method, target, body, unix_now());
  }
  if (method == "POST" && target == "/v1/history/export") {
    return history_export_route(running_copy_store(context), context.data_dir, unix_now());
  }
  if (method == "GET" && target == "/v1/history") {
    return history_status_route(running_copy_store(context), context.data_dir, unix_now());
  }
  if (target == "/v1/device") return device_route(context.data_dir, method, body);
  if (target == "/v1/agents") {
    if (method != "GET") return error_reply(404, "not_found");
    const std::int64_t now = unix_now();
    return agents_route(context.engine.get(), context.data_dir, now, utc_offset_secs(now));
  }
  return std::nullopt;
}

}  // namespace korva
