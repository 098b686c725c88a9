#include "korvad/routes/broker.hpp"

#include <cstdint>
#include <mutex>

namespace korva {
namespace {

// GET /v1/broker/status: the port, the CA certificate's path and how many
// stand-in keys are held now.
ApiReply status_route(const BrokerHandle& broker) {
  std::uint64_t standins = 0;
  {
    std::lock_guard lock(broker.state->standins.mutex);
    standins = broker.state->standins.entries.size();
  }
  Json body = Json::object();
  body.set("port", broker.port);
  body.set("ca", broker.ca_path.string());
  body.set("standins", standins);
  return ApiReply{200, std::move(body)};
}

}  // namespace

ApiReply broker_routes(const BrokerHandle* broker, std::string_view method, std::string_view target,
                       std::string_view) {
  // Even a path no route serves says that the broker is off, so the person
  // learns what to change rather than that the path is wrong.
  if (broker == nullptr || !broker->state) return error_reply(404, "broker_not_enabled");
  if (method == "GET" && target == "/v1/broker/status") return status_route(*broker);
  return error_reply(501, "not_implemented");
}

}  // namespace korva
