// The phone's messages, handled on the link's thread one by one in the
// order their envelopes opened: what the link settles itself (the device
// key, the passkey, a refusal of the link) and what goes to the main loop
// as an event, with the replies the phone gets back.

#include "core/relay/phone_messages.hpp"

#include <algorithm>

#include "core/relay/phone_answer.hpp"
#include "core/relay/phone_keys.hpp"
#include "core/relay/phone_link_thread.hpp"
#include "core/relay/phone_reason.hpp"

namespace korva {
namespace {

constexpr std::int64_t kLimitLow = 1;
constexpr std::int64_t kLimitHigh = 99;

std::string text_of(const Json& message, std::string_view key) { return std::string(json_str_ref(message, key)); }

bool is_true(const Json& message, std::string_view key) {
  const Json* value = message.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

Json reply_of(std::string_view type) {
  Json reply = Json::object();
  reply.set("type", type);
  return reply;
}

}  // namespace

std::optional<std::int64_t> limit_refusal(const Json& message) {
  if (json_str_ref(message, "type") != kRefusedType || json_str_ref(message, "why") != kRefusedWhyLimit) {
    return std::nullopt;
  }
  const Json* allowed = message.find("allowed");
  if (allowed == nullptr || !allowed->is_integer()) return kLimitLow;
  // A whole number beyond the signed range is far above the cap.
  if (allowed->type() == Json::Type::Uint && allowed->as_uint() > static_cast<std::uint64_t>(kLimitHigh)) {
    return kLimitHigh;
  }
  const std::int64_t value = allowed->type() == Json::Type::Uint ? static_cast<std::int64_t>(allowed->as_uint())
                                                                  : allowed->as_int();
  return std::clamp(value, kLimitLow, kLimitHigh);
}

std::optional<phone_event::Digest> digest_event(const Json& message) {
  const std::string_view type = json_str_ref(message, "type");
  if (type != "digest_keep" && type != "digest_discard") return std::nullopt;
  phone_event::Digest digest;
  digest.discard = type == "digest_discard";
  if (const Json* id = message.find("id"); id != nullptr && id->is_string()) {
    digest.id = id->as_string();
  } else if (!is_true(message, "all")) {
    return std::nullopt;
  }
  if (const Json* ids = message.find("ids"); ids != nullptr && ids->is_array()) {
    digest.ids.emplace();
    for (const Json& element : ids->as_array()) {
      if (element.is_string()) digest.ids->push_back(element.as_string());
    }
  }
  return digest;
}

std::string device_tag(std::string_view device_key) {
  std::size_t end = 0;
  int characters = 0;
  // Count lead bytes so a multi-byte character is never cut in two.
  while (end < device_key.size()) {
    if ((static_cast<unsigned char>(device_key[end]) & 0xC0) != 0x80) {
      if (characters == 8) break;
      ++characters;
    }
    ++end;
  }
  return std::string(device_key.substr(0, end));
}

std::optional<std::int64_t> PhoneLinkRunner::handle_message(LinkPaired& link, const Json& message,
                                                            std::int64_t now) {
  if (!message.is_object()) return std::nullopt;
  const Json* type_value = message.find("type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  const std::string& type = type_value->as_string();
  dirty_ = true;

  if (type == kRefusedType) return limit_refusal(message);
  if (type == "approver_stopped") {
    // A reply that does not reach the relay is not repeated.
    (void)send(link, reply_of("stopped_ack"), kCardLifetimeSecs);
    send_event(phone_event::ApproverStopped{});
  } else if (type == "hello") {
    const bool device = take_device_key(link, message);
    status_->apply({.kind = PhoneStatusUpdate::Kind::HelloReceived, .device = device});
  } else if (type == "passkey_register") {
    if (register_passkey(link, message)) status_->apply({.kind = PhoneStatusUpdate::Kind::PasskeyRegistered});
  } else if (type == "answer") {
    handle_answer(link, message, now);
  } else if (type == "wait") {
    send_event(phone_event::Wait{text_of(message, "id"), text_of(message, "wait")});
  } else if (type == "stop") {
    send_event(phone_event::Stop{});
  } else if (type == "korva_resume") {
    send_event(phone_event::KorvaResume{});
  } else if (type == "resume_all") {
    if (const auto checked = check_resume_all(link, message, now); checked) {
      send_event(phone_event::ResumeAll{});
    } else {
      Json reply = reply_of("resume_refused");
      reply.set("reason", phone_reason_name(checked.error()));
      (void)send(link, reply, kCardLifetimeSecs);
    }
  } else if (std::optional<phone_event::Digest> digest = digest_event(message)) {
    send_event(std::move(*digest));
  } else if (type == "pass_revoke") {
    send_event(phone_event::PassRevoke{text_of(message, "id")});
  }
  return std::nullopt;
}

void PhoneLinkRunner::handle_answer(LinkPaired& link, const Json& message, std::int64_t now) {
  const std::string ask = text_of(message, "ask");
  auto refuse = [&](std::string_view reason) {
    Json reply = reply_of("answer_refused");
    reply.set("ask", ask);
    reply.set("reason", reason);
    (void)send(link, reply, kCardLifetimeSecs);
  };
  // Only the asks that waited at the last Asks command can be answered.
  const auto current = current_asks_.find(ask);
  if (current == current_asks_.end()) return refuse("unknown_ask");
  const ShownAsk shown{ask, current->second.first, current->second.second};
  if (const auto checked = check_phone_answer(link, shown, message, now); !checked) {
    refuse(phone_reason_name(checked.error()));
    // The phone may have dropped the card with the refused answer; it goes
    // out again on this pass's card refresh.
    if (auto card = shown_asks_.find(ask); card != shown_asks_.end()) card->second.sent.reset();
    return;
  }
  phone_event::Answer event{.ask = ask, .yes = answer_yes(message), .device = std::nullopt};
  if (link.device_pub) event.device = device_tag(*link.device_pub);
  send_event(std::move(event));
}

}  // namespace korva
