#include "tools/korva/service_client.hpp"

#include <charconv>
#include <cstring>

#include "core/foundation/codec.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/local_client.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxReplyBytes = 16u << 20;
// A reply head longer than this is not the service's.
constexpr std::size_t kMaxHeadBytes = 65536;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Status and the stated body length, from the header block.
std::optional<std::pair<int, std::size_t>> parse_head(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 ") && !head.starts_with("HTTP/1.0 ")) return std::nullopt;
  if (head.size() < 12) return std::nullopt;
  int status = 0;
  const auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (ec != std::errc() || p != head.data() + 12 || status < 100) return std::nullopt;
  std::optional<std::size_t> length;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, end == std::string_view::npos ? head.npos : end - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "content-length") {
        std::size_t n = 0;
        const auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Two different lengths leave the body's end uncertain.
        if (e != std::errc() || q != value.data() + value.size() || (length && *length != n)) return std::nullopt;
        length = n;
      } else if (name == "transfer-encoding") {
        return std::nullopt;
      }
    }
    pos = end;
  }
  if (!length || *length > kMaxReplyBytes) return std::nullopt;
  return std::make_pair(status, *length);
}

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
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nx-korva-token: " + std::string(token) + "\r\nConnection: close\r\n";
  if (body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    request += *body;
  } else {
    request += "\r\n";
  }

  // The reply is whole once its head has been read and the body it states
  // has come; the connection need not close first.
  std::optional<std::pair<int, std::size_t>> head;
  std::size_t body_start = 0;
  const ReplyReader reader = [&](std::string_view received) {
    if (!head) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        return received.size() > kMaxHeadBytes ? ReplyProgress::refused : ReplyProgress::more;
      }
      head = parse_head(received.substr(0, end));
      if (!head) return ReplyProgress::refused;
      body_start = end + 4;
    }
    return received.size() - body_start >= head->second ? ReplyProgress::whole : ReplyProgress::more;
  };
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
  return ServiceReply{head->first, reply->substr(body_start, head->second)};
}

}  // namespace korva
