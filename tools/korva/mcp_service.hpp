#pragma once
// How the MCP guard reaches the service: the port from daemon.json in the
// data folder, the agent's token from its file, and one HTTP/1.1 POST over
// loopback with a deadline. Every failure is a one-line reason that names
// no token and no message content.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva::mcp {

// The port daemon.json names, or why there is none.
std::expected<std::uint16_t, std::string> service_port(const std::filesystem::path& data_dir);

// The agent's token from hook-tokens/<id>.token: exactly 64 lower-case hex
// digits in a regular file of this user that nobody else may read or write;
// none otherwise.
std::optional<std::string> agent_token(const std::filesystem::path& data_dir, std::string_view agent_id);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// POSTs the JSON body to 127.0.0.1:port with the token in x-korva-token.
// The whole exchange (connecting, sending, reading the reply) must end
// within `deadline`; a reply body over 1 MiB is refused.
std::expected<HttpAnswer, std::string> post_json(std::uint16_t port, std::string_view path, std::string_view token,
                                                 std::string_view body, std::chrono::milliseconds deadline);

}  // namespace korva::mcp
