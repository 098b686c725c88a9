#pragma once
// The call the broker makes to the service's own hook routes: one POST to
// 127.0.0.1 on the service port with the connector token, over the outbound
// client's plain connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

// The time-outs of a call to the service's hook routes.
inline constexpr std::chrono::milliseconds kHookConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kHookReceiveTimeout{10000};

struct HookAnswer {
  std::uint16_t status = 0;
  // The reply body read as JSON; null when it does not read.
  Json body;
};

// Posts the body (compact, members in byte order) to the route on 127.0.0.1
// and `port`, with the token in x-korva-token, and reads the reply to its
// end. Errors: the connection's or the system's text, or "bad status".
std::expected<HookAnswer, std::string> ask_daemon_hook(std::uint16_t port, std::string_view token,
                                                       std::string_view route, const Json& body);

}  // namespace korva
