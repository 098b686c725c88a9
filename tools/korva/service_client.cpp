#include "tools/korva/service_client.hpp"

#include <cstring>

#include "core/foundation/codec.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/http_request.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/local_client.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxReplyBytes = 16u << 20;
// A reply head longer than this is not the service's.
constexpr std::size_t kMaxHeadBytes = 65536;

}  // namespace

std::expected<std::uint16_t, std::string> read_service_port(const std::filesystem::path& data_dir) {
  const auto port = read_daemon_port(data_dir);
  if (!port && port.error().fault == DaemonFileFault::unreadable) {
    return std::unexpected("the service is not running (no daemon.json in " + data_dir.string() + ")");
  }
  // No listener has port 0: the tool says so rather than trying it.
  if (!port || *port == 0) return std::unexpected("daemon.json does not name a port");
  return *port;
}

std::expected<std::string, std::string> read_owner_token(const std::filesystem::path& data_dir) {
  auto token = read_daemon_token(data_dir);
  if (!token && token.error().fault == DaemonFileFault::unreadable) {
    return std::unexpected("cannot read daemon.token in " + data_dir.string());
  }
  if (!token || !is_hex64(*token)) return std::unexpected("daemon.token does not hold a token");
  return std::move(*token);
}

std::expected<ServiceReply, std::string> service_call(std::uint16_t port, std::string_view method,
                                                      std::string_view target, std::string_view token,
                                                      const std::optional<std::string>& body,
                                                      std::chrono::steady_clock::time_point deadline) {
  HttpRequestWriter writer(method, target);
  writer.header("Host", "127.0.0.1:" + std::to_string(port)).header("x-korva-token", token);
  writer.header("Connection", "close");
  if (body) writer.header("Content-Type", "application/json").header("Content-Length", std::to_string(body->size()));
  std::string request = std::move(writer).finish(body ? std::string_view(*body) : std::string_view());

  // The reply is whole once its head has been read and the body it states
  // has come; the connection need not close first.
  StatedLengthReply stated(kMaxHeadBytes, kMaxReplyBytes);
  const ReplyReader reader = [&](std::string_view received) { return stated.take(received); };
  LocalCallBounds bounds;
  bounds.deadline = deadline;
  bounds.max_reply_bytes = kMaxReplyBytes + kMaxHeadBytes;
  auto reply = local_call(loopback_endpoint(port), std::move(request), bounds, reader);
  if (!reply) {
    const LocalCallError& error = reply.error();
    switch (error.fault) {
      case LocalFault::step_bound:
      case LocalFault::deadline:
        return std::unexpected("the service did not answer in time");
      case LocalFault::too_large:
        return std::unexpected("the service's reply is too long");
      case LocalFault::closed_early:
        return std::unexpected("the service closed the connection before its reply was whole");
      case LocalFault::refused:
        return std::unexpected("the service's reply is not in the expected form");
      case LocalFault::not_own:
        return std::unexpected("something else is listening on port " + std::to_string(port) +
                               ": the Korva service is not running");
      case LocalFault::not_loopback:
      case LocalFault::system:
        break;
    }
    switch (error.step) {
      case LocalStep::open:
        return std::unexpected(std::string("cannot open a socket: ") + std::strerror(error.error));
      case LocalStep::connect:
        return std::unexpected(std::string(kServiceUnreachable));
      case LocalStep::send:
        return std::unexpected("the service closed the connection");
      case LocalStep::receive:
        break;
    }
    return std::unexpected("the service's connection failed");
  }
  return ServiceReply{stated.status(), std::string(stated.body(*reply))};
}

}  // namespace korva
