#include "tools/korva/service_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxReplyBytes = 16u << 20;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until the deadline, at least 0.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int left = millis_left(deadline);
    if (left == 0) return false;
    const int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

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
  auto text = read_file_text(data_dir / "daemon.json");
  if (!text) return std::unexpected("the service is not running (no daemon.json in " + data_dir.string() + ")");
  auto parsed = parse_json(*text);
  const Json* port = parsed && parsed->is_object() ? parsed->find("port") : nullptr;
  if (port == nullptr || port->type() != Json::Type::Uint || port->as_uint() == 0 || port->as_uint() > 65535) {
    return std::unexpected("daemon.json does not name a port");
  }
  return static_cast<std::uint16_t>(port->as_uint());
}

std::expected<std::string, std::string> read_owner_token(const std::filesystem::path& data_dir) {
  auto text = read_file_text(data_dir / "daemon.token");
  if (!text) return std::unexpected("cannot read daemon.token in " + data_dir.string());
  std::string token = *text;
  while (!token.empty() &&
         (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  if (!is_hex64(token)) return std::unexpected("daemon.token does not hold a token");
  return token;
}

std::expected<ServiceReply, std::string> service_call(std::uint16_t port, std::string_view method,
                                                      std::string_view target, std::string_view token,
                                                      const std::optional<std::string>& body,
                                                      std::chrono::steady_clock::time_point deadline) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return std::unexpected(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected("the service cannot be reached");
    if (!wait_for(sock.fd(), POLLOUT, deadline)) return std::unexpected("the service did not answer in time");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return std::unexpected("the service cannot be reached");
    }
  }

  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nx-korva-token: " + std::string(token) + "\r\nConnection: close\r\n";
  if (body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    request += *body;
  } else {
    request += "\r\n";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(sock.fd(), POLLOUT, deadline)) return std::unexpected("the service did not answer in time");
      continue;
    }
    return std::unexpected("the service closed the connection");
  }
  // The request held the token; it is wiped before anything else can fail.
  std::fill(request.begin(), request.end(), '\0');

  std::string reply;
  std::optional<std::pair<int, std::size_t>> head;
  std::size_t body_start = 0;
  char buffer[16384];
  while (true) {
    if (!head) {
      const std::size_t end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = parse_head(std::string_view(reply).substr(0, end));
        if (!head) return std::unexpected("the service's reply is not in the expected form");
        body_start = end + 4;
      } else if (reply.size() > 65536) {
        return std::unexpected("the service's reply is not in the expected form");
      }
    }
    if (head && reply.size() - body_start >= head->second) break;
    const ssize_t n = ::recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.size() > kMaxReplyBytes + 65536) return std::unexpected("the service's reply is too long");
      continue;
    }
    if (n == 0) return std::unexpected("the service closed the connection before its reply was whole");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(sock.fd(), POLLIN, deadline)) return std::unexpected("the service did not answer in time");
      continue;
    }
    return std::unexpected("the service's connection failed");
  }
  return ServiceReply{head->first, reply.substr(body_start, head->second)};
}

}  // namespace korva
