#pragma once
// The tool's way to the running service: its port from daemon.json, the
// owner token from daemon.token, and one HTTP exchange over loopback that
// never takes longer than the time it is given. The files and the
// connection are the platform layer's, the request writer and the reply
// reader core/net's; the texts of refusals are the tool's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The port daemon.json names, found by the platform layer's reader as every
// program finds it; port 0, which no listener has, is refused.
std::expected<std::uint16_t, std::string> read_service_port(const std::filesystem::path& data_dir);

// The owner token in daemon.token: 64 hex digits (white space at either end
// allowed, as the service itself reads it).
std::expected<std::string, std::string> read_owner_token(const std::filesystem::path& data_dir);

// service_call's reason when nothing listens on the port.
inline constexpr std::string_view kServiceUnreachable = "the service cannot be reached";

struct ServiceReply {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1 on the port, the token in x-korva-token, the
// body (when given) as JSON. The whole exchange, connecting included, ends
// by the deadline; the reply must state its length. Fails with a short
// English reason (never one that holds the token).
std::expected<ServiceReply, std::string> service_call(std::uint16_t port, std::string_view method,
                                                      std::string_view target, std::string_view token,
                                                      const std::optional<std::string>& body,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace korva
