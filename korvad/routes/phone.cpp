#include "korvad/routes/phone.hpp"

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "korvad/background.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json offer_json(const PairOffer& offer) {
  Json body = Json::object();
  body.set("expires", offer.expires);
  body.set("link", offer.link);
  body.set("svg", offer.svg);
  body.set("terminal", offer.terminal);
  return body;
}

ApiReply unpair(PhoneLink* link, const std::filesystem::path& data_dir, std::int64_t now) {
  queue_relay_unpair(data_dir, data_dir, now);
  start_relay_unpair_worker(data_dir);
  // A link whose thread has ended has no pairing left to forget.
  if (link != nullptr) (void)link->send_unpair();
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

}  // namespace

ApiReply pair_phone_link(PhoneLink* link, const Json& body, std::chrono::milliseconds wait) {
  std::string relay = pair_relay(body);
  std::optional<std::string> host;
  if (const Json* given = body.find("host"); given != nullptr && given->is_string()) host = given->as_string();

  PairChannel channel = make_pair_channel();
  if (link == nullptr || !link->send_pair(std::move(relay), std::move(host), std::move(channel.sender))) {
    return error_reply(500, "phone link is not running");
  }
  std::optional<PairAnswer> answer = channel.receiver.wait_for(wait);
  if (!answer) return error_reply(504, "the relay did not answer");
  if (const auto* offer = std::get_if<PairOffer>(&*answer)) return ApiReply{200, offer_json(*offer)};
  return error_reply(502, std::get<std::string>(*answer));
}

std::string pair_relay(const Json& body) {
  if (const Json* given = body.find("relay"); given != nullptr && given->is_string()) return given->as_string();
  if (const char* value = std::getenv("KORVA_RELAY_URL"); value != nullptr && is_valid_utf8(value)) return value;
  return std::string(kLocalRelay);
}

Json phone_status_json(const PhoneStatus& status) {
  Json body = Json::object();
  body.set("device", status.device);
  body.set("error", optional_text(status.error));
  body.set("expires", status.expires);
  body.set("gone_at_relay", status.gone_at_relay);
  body.set("link", optional_text(status.link));
  body.set("passkey", status.passkey);
  body.set("refused_limit", status.refused_limit ? Json(*status.refused_limit) : Json());
  body.set("state", status.state);
  body.set("svg", optional_text(status.svg));
  body.set("terminal", optional_text(status.terminal));
  return body;
}

namespace {

// A relay.json that does not read is no phone that was never paired: the
// status says broken, and nothing pairs or unpairs over the file until the
// person has looked at it. The words for the fault, none while the file
// reads.
std::optional<std::string> relay_file_fault(const ServiceContext& context) {
  for (const StoreFault& fault : context.settings_damage) {
    if (fault.file != "relay.json") continue;
    return "relay.json " + fault.fault.substr(fault.fault.starts_with("it ") ? 3 : 0) +
           "; it is kept as it is: move it aside to pair a phone again";
  }
  return std::nullopt;
}

ApiReply relay_file_refusal(const std::string& fault) {
  Json body = Json::object();
  body.set("error", fault);
  return ApiReply{409, std::move(body)};
}

PhoneLink* running_link(const ServiceContext& context) {
  return context.background.phone_link ? context.background.phone_link->link.get() : nullptr;
}

}  // namespace

ApiReply phone_pair_route(RouteCall& call) {
  if (auto fault = relay_file_fault(call.context)) return relay_file_refusal(*fault);
  return pair_phone_link(running_link(call.context), call.body, call.pair_wait);
}

ApiReply phone_status_route(RouteCall& call) {
  if (auto fault = relay_file_fault(call.context)) {
    PhoneStatus status;
    status.state = "broken";
    status.error = std::move(*fault);
    return ApiReply{200, phone_status_json(status)};
  }
  const PhoneLink* link = running_link(call.context);
  return ApiReply{200, phone_status_json(link != nullptr ? link->clone_status() : PhoneStatus{})};
}

ApiReply phone_unpair_route(RouteCall& call) {
  if (auto fault = relay_file_fault(call.context)) return relay_file_refusal(*fault);
  return unpair(running_link(call.context), call.context.data_dir, call.now);
}

// Any other path under /v1/phone/.
ApiReply phone_other_route(RouteCall& call) {
  if (auto fault = relay_file_fault(call.context)) return relay_file_refusal(*fault);
  return error_reply(404, "not_found");
}

}  // namespace korva
