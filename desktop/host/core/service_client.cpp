#include "desktop/host/core/service_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "desktop/host/core/app_files.hpp"

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPortKey = "\"port\":";
constexpr std::string_view kScheme = "http://";

constexpr std::array<std::string_view, 5> kExactRoutes = {"/kill", "/resume", "/reload", "/korva/pause",
                                                           "/korva/resume"};

// Tried in this order; the first match allows.
constexpr std::array<std::string_view, 23> kAllowedPrefixes = {
    "/overview", "/asks",           "/activity",           "/pause",             "/rules",    "/answers",
    "/spaces",   "/learn",          "/demo",               "/phone",             "/promote",  "/agents",
    "/device",   "/pass",           "/dial",               "/broker/connect",    "/broker/connections",
    "/broker/disconnect",           "/coverage",           "/history",           "/lane/open", "/proof",
    "/second-key"};

constexpr std::array<std::string_view, 4> kAllowedMethods = {"GET", "POST", "PUT", "DELETE"};

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The byte length of the Unicode white-space character (the White_Space
// property) that starts at `at`, or 0. The text is valid UTF-8 here.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    if (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// The n-th piece (0-based) of the text split at runs of white space, empty
// pieces skipped.
std::optional<std::string_view> nth_word(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t index = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t ws = white_space_at(text, i);
      if (ws == 0) break;
      i += ws;
    }
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    if (index == n) return text.substr(start, i - start);
    ++index;
  }
  return std::nullopt;
}

// An unsigned 16-bit decimal number: an optional "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view text) { return read_decimal_u16(text); }

// Digits only, as a literal socket address writes its port.
std::optional<std::uint16_t> parse_literal_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_u16(text);
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port", taken as it is without any lookup.
std::optional<Endpoint> literal_endpoint(const std::string& text) {
  Endpoint endpoint;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    const auto port = parse_literal_port(std::string_view(text).substr(close + 2));
    const std::string host = text.substr(1, close - 1);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    endpoint.length = sizeof(sockaddr_in6);
    return endpoint;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = parse_literal_port(std::string_view(text).substr(colon + 1));
  const std::string host = text.substr(0, colon);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

std::expected<Endpoint, std::string> resolve(const std::string& address) {
  if (auto literal = literal_endpoint(address)) return *literal;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string(kInvalidSocketAddressText));
  const auto port = parse_u16(std::string_view(address).substr(colon + 1));
  if (!port) return std::unexpected(std::string(kInvalidPortText));
  const std::string host = address.substr(0, colon);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const int err = errno;
    return std::unexpected(rc == EAI_SYSTEM ? system_text(err) : std::string(::gai_strerror(rc)));
  }
  // Only the first address is used, as the lookup ordered them.
  std::optional<Endpoint> first;
  if (found != nullptr && found->ai_addrlen <= sizeof(sockaddr_storage) &&
      (found->ai_family == AF_INET || found->ai_family == AF_INET6)) {
    Endpoint endpoint;
    std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
    endpoint.length = found->ai_addrlen;
    if (found->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&endpoint.address)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port = htons(*port);
    }
    first = endpoint;
  }
  ::freeaddrinfo(found);
  if (!first) return std::unexpected(std::string(kNoAddressText));
  return *first;
}

// The owner token travels in clear text: only this computer may receive it.
bool is_loopback(const Endpoint& endpoint) {
  if (endpoint.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (endpoint.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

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

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for the socket with the smaller of the step's own bound and what is
// left of the whole exchange. The error names which of the two ran out.
std::expected<void, std::string> wait_for(int fd, short events, std::chrono::milliseconds step_bound,
                                          Clock::time_point deadline, int step_timeout_errno) {
  for (;;) {
    const int left = milliseconds_until(deadline);
    const bool whole_exchange_bounds = left <= step_bound.count();
    const int wait_ms = whole_exchange_bounds ? left : static_cast<int>(step_bound.count());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (whole_exchange_bounds) return std::unexpected(std::string(kTooSlowText));
    return std::unexpected(system_text(step_timeout_errno));
  }
}

std::expected<void, std::string> connect_to(int fd, const Endpoint& endpoint, const ExchangeLimits& limits,
                                            Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_text(errno));
    if (auto ready = wait_for(fd, POLLOUT, limits.connect_timeout, deadline, ETIMEDOUT); !ready) {
      return std::unexpected(ready.error());
    }
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return std::unexpected(system_text(errno));
    if (err != 0) return std::unexpected(system_text(err));
  }
  return {};
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hangs up must give an error text, not end
    // the application through SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_text(errno));
    // No send bound of its own: only the whole exchange limits a peer that
    // does not read.
    if (auto ready = wait_for(fd, POLLOUT, std::chrono::milliseconds(1 << 30), deadline, EAGAIN); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

std::expected<std::string, std::string> read_to_end(int fd, const ExchangeLimits& limits,
                                                    Clock::time_point deadline) {
  std::string reply;
  char chunk[16384];
  for (;;) {
    if (auto ready = wait_for(fd, POLLIN, limits.read_timeout, deadline, EAGAIN); !ready) {
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return reply;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(system_text(errno));
    }
    if (static_cast<std::size_t>(n) > limits.max_reply_bytes - reply.size()) {
      return std::unexpected(std::string(kReplyTooLargeText));
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
}

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

std::expected<std::uint16_t, std::string> daemon_json_port(std::string_view text) {
  const std::size_t key = text.find(kPortKey);
  if (key == std::string_view::npos) return std::unexpected(std::string(kNoDaemonText));
  std::string_view piece = text.substr(key + kPortKey.size());
  piece = piece.substr(0, piece.find(kPortKey));
  // Braces first, then white space: a line break after the closing brace
  // keeps the brace, and the piece then does not parse.
  while (piece.ends_with('}')) piece.remove_suffix(1);
  piece = trim_white_space(piece);
  const auto port = parse_u16(piece);
  if (!port) return std::unexpected(std::string(kNoDaemonText));
  return *port;
}

std::expected<ServiceLocation, std::string> find_service() {
  const char* url = std::getenv("KORVA_URL");
  if (url != nullptr && is_valid_utf8(url)) {
    std::string_view address = trim_white_space(url);
    if (!address.empty()) {
      while (address.starts_with(kScheme)) address.remove_prefix(kScheme.size());
      const char* token = std::getenv("KORVA_OWNER_TOKEN");
      if (token == nullptr || !is_valid_utf8(token)) return std::unexpected(std::string(kNoOwnerTokenText));
      return ServiceLocation{std::string(address), std::string(trim_white_space(token))};
    }
  }

  const std::filesystem::path dir = app_data_dir();
  const auto state = read_file_text(daemon_json_path(dir));
  if (!state) return std::unexpected(state.error().text());
  if (!is_valid_utf8(*state)) return std::unexpected(std::string(kNotUtf8Text));
  const auto port = daemon_json_port(*state);
  if (!port) return std::unexpected(port.error());
  const auto token = read_file_text(daemon_token_path(dir));
  if (!token) return std::unexpected(token.error().text());
  if (!is_valid_utf8(*token)) return std::unexpected(std::string(kNotUtf8Text));
  return ServiceLocation{"127.0.0.1:" + std::to_string(*port), std::string(trim_white_space(*token))};
}

ServiceResult parse_reply(std::string_view reply) {
  const auto word = nth_word(reply, 1);
  const auto status = word ? parse_u16(*word) : std::nullopt;
  if (!status) return std::unexpected(std::string(kBadReplyText));
  const std::size_t blank = reply.find("\r\n\r\n");
  return ServiceReply{*status, blank == std::string_view::npos ? std::string() : std::string(reply.substr(blank + 4))};
}

ServiceResult request_at(const ServiceLocation& location, std::string_view method, std::string_view path,
                         std::string_view body, const ExchangeLimits& limits) {
  // A line break in the token would add header lines of its own choosing.
  if (holds_control_character(location.token)) return std::unexpected(std::string(kBadTokenText));
  const auto endpoint = resolve(location.address);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!is_loopback(*endpoint)) return std::unexpected(std::string(kNotThisComputerText));

  const auto deadline = Clock::now() + limits.total_timeout;
  Socket socket(::socket(endpoint->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::unexpected(system_text(errno));
  if (auto connected = connect_to(socket.fd(), *endpoint, limits, deadline); !connected) {
    return std::unexpected(connected.error());
  }

  std::string request;
  request.reserve(160 + method.size() + path.size() + location.token.size() + body.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1\r\n");
  request.append("x-korva-token: ").append(location.token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  if (auto sent = send_all(socket.fd(), request, deadline); !sent) return std::unexpected(sent.error());

  const auto reply = read_to_end(socket.fd(), limits, deadline);
  if (!reply) return std::unexpected(reply.error());
  if (!is_valid_utf8(*reply)) return std::unexpected(std::string(kNotUtf8Text));
  return parse_reply(*reply);
}

ServiceResult service_request(std::string_view method, std::string_view path, std::string_view body,
                              const ExchangeLimits& limits) {
  const auto location = find_service();
  if (!location) return std::unexpected(location.error());
  return request_at(*location, method, path, body, limits);
}

bool daemon_path_allowed(std::string_view path) {
  // The page only ever sends text; bytes that are not UTF-8 cannot be read
  // with certainty and are refused.
  if (!is_valid_utf8(path)) return false;
  const std::string_view base = path.substr(0, path.find('?'));
  if (base.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b <= 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  if (std::find(kExactRoutes.begin(), kExactRoutes.end(), path) != kExactRoutes.end()) return true;
  for (std::string_view prefix : kAllowedPrefixes) {
    if (base == prefix) return true;
    if (base.size() > prefix.size() && base.starts_with(prefix) && base[prefix.size()] == '/') return true;
  }
  return false;
}

ServiceResult daemon_call(std::string_view method, std::string_view path, std::string_view body,
                          const ExchangeLimits& limits) {
  if (!daemon_path_allowed(path)) return std::unexpected(std::string(kPathNotAllowedText));
  // The method goes into the request line: anything but these four words
  // could carry a whole request line of its own past the path check.
  if (std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) == kAllowedMethods.end()) {
    return std::unexpected(std::string(kMethodNotAllowedText));
  }
  std::string full_path = "/v1";
  full_path.append(path);
  return service_request(method, full_path, body, limits);
}

bool daemon_health(const ExchangeLimits& limits) {
  const auto reply = service_request("GET", "/health", "", limits);
  return reply && reply->status == 200;
}

}  // namespace korva
