#pragma once
// What `korva status` says beyond "it runs": whether the person stopped
// everything, whether Korva is paused and until when, and the port the
// credential broker listens on. Each is read from the service's own replies;
// what cannot be read is left out rather than guessed.

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

// The lines for the overview reply (GET /v1/overview) and the broker's
// status reply (GET /v1/broker/status, null when the broker does not run),
// at the Unix time `now`.
std::vector<std::string> status_control_lines(const Json& overview, const Json& broker, std::int64_t now);

// Asks the running service on the port for both replies and prints the lines.
void print_status_controls(std::uint16_t port, const std::string& token);

}  // namespace korva
