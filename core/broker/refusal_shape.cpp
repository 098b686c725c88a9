#include "core/broker/refusal_shape.hpp"

#include <algorithm>
#include <vector>

#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

Json object_of(std::vector<Json::Member> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Json(Json::Object(std::move(members)));
}

// The English text of a refusal for a client that shows one message: its
// own English text, or a fixed one for the codes that carry none, with the
// ask id when there is one.
std::string refusal_text(const Json& body) {
  std::string text;
  for (const std::string_view name : {"message_en", "message"}) {
    const Json* member = body.find(name);
    if (member != nullptr && member->is_string() && !member->as_string().empty()) {
      text = member->as_string();
      break;
    }
  }
  const std::string_view code = json_str_ref(body, "error");
  if (text.empty()) {
    if (code == "korva_standin_wrong_service") {
      text = "This stand-in key belongs to another service. Use the stand-in key Korva gave you for this one.";
    } else if (code == "korva_upstream_failed") {
      text = "Korva could not get an answer from the service.";
    } else {
      text = "Korva did not allow this call, so nothing was sent.";
    }
  }
  const Json* ask = body.find("ask_id");
  if (ask != nullptr && ask->is_string() && !ask->as_string().empty()) {
    text += " Ask id: " + ask->as_string() + ".";
  }
  return text;
}

// Every "{message}" in the template's strings replaced by the text. Some
// clients tell a refusal from another failure only by words of the message
// itself, so a template may hold the text inside words of its own.
Json fill_refusal_template(const Json& value, const std::string& text) {
  if (value.is_string()) {
    constexpr std::string_view kPlace = "{message}";
    const std::string& in = value.as_string();
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = in.find(kPlace); at != std::string::npos; at = in.find(kPlace, from)) {
      out.append(in, from, at - from);
      out += text;
      from = at + kPlace.size();
    }
    out.append(in, from, std::string::npos);
    return Json(std::move(out));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value.as_array()) out.push_back(fill_refusal_template(element, text));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.as_object()) out.set(key, fill_refusal_template(member, text));
    return out;
  }
  return value;
}

// Google's status name for an HTTP status, as its APIs write it in
// error.status.
std::string_view google_status(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 502:
    case 503: return "UNAVAILABLE";
    default: return status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

// Google's error object: its clients show error.message (or the messages
// of error.errors) and keep the object's other members, so the refusal's
// code, outcome and ask id stay readable there.
ShapedRefusal google_refusal(ShapedRefusal refusal, const std::string& text) {
  std::vector<Json::Member> members{
      {"code", Json(static_cast<std::int64_t>(refusal.status))},
      {"message", Json(text)},
      {"status", Json(google_status(refusal.status))},
      {"errors", Json(Json::Array{object_of({{"domain", Json("korva")},
                                              {"reason", Json(json_str_ref(refusal.body, "error"))},
                                              {"message", Json(text)}})})}};
  for (const auto& [key, value] : refusal.body.as_object()) {
    if (key == "error" || key == "message") continue;
    members.emplace_back(key == "code" ? std::string("reason") : key, value);
  }
  return {refusal.status, object_of({{"error", object_of(std::move(members))}})};
}

}  // namespace

// The refusal's own members stay in the body, so a client that reads them
// still finds the code, the outcome and the ask id.
ShapedRefusal shape_refusal(std::string_view service, ShapedRefusal refusal) {
  if (!refusal.body.is_object()) return refusal;
  const std::string text = refusal_text(refusal.body);
  if (is_service(service, FixedService::Stripe)) {
    std::string_view type = "invalid_request_error";
    if (refusal.status == 401) type = "authentication_error";
    if (refusal.status >= 500) type = "api_error";
    std::vector<Json::Member> members{{"type", Json(type)},
                                      {"code", Json(json_str_ref(refusal.body, "error"))},
                                      {"message", Json(text)}};
    for (const auto& [key, value] : refusal.body.as_object()) {
      if (key == "error" || key == "message") continue;
      members.emplace_back(key == "code" ? std::string("reason") : key, value);
    }
    return {refusal.status, object_of({{"error", object_of(std::move(members))}})};
  }
  if (is_service(service, FixedService::Gmail) || is_service(service, FixedService::Drive) ||
      is_service(service, FixedService::Docs)) {
    return google_refusal(std::move(refusal), text);
  }
  const auto profile = lookup_profile(service);
  if (!profile || !profile->refusal) return refusal;
  Json body = fill_refusal_template(profile->refusal->body, text);
  // An exchange whose errors are arrays has no place for members of ours;
  // its text carries Korva's words.
  if (body.is_object()) body.set("korva", refusal.body);
  return {profile->refusal->status, std::move(body)};
}

}  // namespace korva
