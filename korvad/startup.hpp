#pragma once
// Start-up of the service proper (`korvad run`): one service per data folder,
// the listen address and the service tokens, the listener and daemon.json,
// the background subsystems, and then the request loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// True for an IPv4 address whose first number is 127, or for the IPv6
// address ::1 in any of its spellings. Host names (localhost too), bracketed
// forms and anything that does not parse are not loopback.
bool is_loopback_address(std::string_view address);

// Why a listen address that is not loopback is refused, without the
// "korvad: " prefix.
std::string remote_bind_text(std::string_view address);

// A port given as a decimal number 0-65535 (an optional leading '+'); none
// for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The exact text of daemon.json: {"pid":P,"port":Q}, pid first, port last,
// no blanks, no line break.
std::string daemon_json_text(std::uint32_t pid, std::uint16_t port);

// Runs the service and gives its exit code: 3 when another service holds
// the data folder, 1 for any other start-up failure, 0 when the request loop
// ends.
int run_service();

}  // namespace korva
