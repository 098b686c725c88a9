#include "korvad/routes/phone.hpp"

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "korvad/background.hpp"
#include "korvad/routes/dispatch.hpp"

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

ApiReply phone_routes(PhoneLink* link, const std::filesystem::path& data_dir, std::string_view method,
                      std::string_view path, std::string_view body, std::int64_t now,
                      std::chrono::milliseconds pair_wait) {
  // The body is read before the method is looked at; one that is not JSON
  // has no members.
  const Json body_value = request_body_value(body);
  if (method == "POST" && path == "/v1/phone/pair") return pair_phone_link(link, body_value, pair_wait);
  if (method == "GET" && path == "/v1/phone/status") {
    return ApiReply{200, phone_status_json(link != nullptr ? link->clone_status() : PhoneStatus{})};
  }
  if (method == "POST" && path == "/v1/phone/unpair") return unpair(link, data_dir, now);
  return error_reply(404, "not_found");
}

}  // namespace korva
