#pragma once
// The owner's phone routes: start a pairing and wait briefly for the link's
// answer, report the link's status, end a pairing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/relay/phone_link.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

// How long the pair route waits for the link's answer. The main thread serves
// nothing else meanwhile, so the wait is short.
inline constexpr std::chrono::milliseconds kPairWait{8000};

// The relay used when neither the request nor KORVA_RELAY_URL names one: a
// relay on this computer, reached with plain web requests.
inline constexpr std::string_view kLocalRelay = "http://localhost:8790";

// The relay a pair request goes to: the body's `relay` when it is a string
// (also when empty), else KORVA_RELAY_URL when set and valid UTF-8, else the
// local relay.
std::string pair_relay(const Json& body);

// Sends the link a pair command for the relay and host the body names and
// waits up to `wait` for its answer: 200 with the offer, 502 with the
// link's failure text, 504 when no answer came, 500 when the link cannot
// take commands (also for a null link).
ApiReply pair_phone_link(PhoneLink* link, const Json& body, std::chrono::milliseconds wait);

// The status as the status route answers it, one member per field.
Json phone_status_json(const PhoneStatus& status);

// The routes (phone/pair, phone/status, phone/unpair and any other path
// under /v1/phone/) are rows of the route table, served by handlers in
// phone.cpp; each reaches the data folder's phone link, none while it does
// not run.

}  // namespace korva
