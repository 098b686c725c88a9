#include "desktop/host/core/service_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/foundation/json.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/model/route_table.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/http_request.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/local_client.hpp"
#include "desktop/host/core/app_files.hpp"

namespace korva {
namespace {

constexpr std::string_view kScheme = "http://";

// What the page may call, from the service's own route table: each row's
// path without "/v1" (a family written as "/*" under a path: that path) and
// how the page reaches it.
struct PageRoute {
  std::string_view path;
  PageReach reach;
};

constexpr PageRoute page_route(std::string_view path, PageReach reach) {
  if (path.ends_with("/*")) path.remove_suffix(2);
  return {path.substr(3), reach};
}

constexpr std::array kPageRoutes = {
#define KORVA_PAGE_ROW(method, path, query, caller, no_engine, name, handler, page) page_route(path, PageReach::page),
    KORVA_API_ROUTES(KORVA_PAGE_ROW)
#undef KORVA_PAGE_ROW
};

constexpr std::array<std::string_view, 4> kAllowedMethods = {"GET", "POST", "PUT", "DELETE"};

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// An unsigned 16-bit decimal number: an optional "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view text) { return read_decimal_u16(text); }

// Digits only, as a literal socket address writes its port.
std::optional<std::uint16_t> parse_literal_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_u16(text);
}

// "a.b.c.d:port" or "[v6]:port", taken as it is without any lookup.
std::optional<LocalEndpoint> literal_endpoint(const std::string& text) {
  LocalEndpoint endpoint;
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

std::expected<LocalEndpoint, std::string> resolve(const std::string& address) {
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
  std::optional<LocalEndpoint> first;
  if (found != nullptr && found->ai_addrlen <= sizeof(sockaddr_storage) &&
      (found->ai_family == AF_INET || found->ai_family == AF_INET6)) {
    LocalEndpoint endpoint;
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

std::string daemon_file_text(const DaemonFileError& error) {
  switch (error.fault) {
    case DaemonFileFault::unreadable:
      return error.code.message();
    case DaemonFileFault::not_utf8:
      return std::string(kNotUtf8Text);
    case DaemonFileFault::not_the_form:
      break;
  }
  return std::string(kNoDaemonText);
}

// The failures of one exchange in the application's texts: the operating
// system's own message where it failed a step, ETIMEDOUT for a connection
// that did not complete in its bound and EAGAIN for a reply that paused
// longer than the read bound.
std::string failure_text(const LocalCallError& error) {
  switch (error.fault) {
    case LocalFault::system:
      return system_text(error.error);
    case LocalFault::step_bound:
      return system_text(error.step == LocalStep::connect ? ETIMEDOUT : EAGAIN);
    case LocalFault::deadline:
      return std::string(kTooSlowText);
    case LocalFault::too_large:
      return std::string(kReplyTooLargeText);
    case LocalFault::not_loopback:
      return std::string(kNotThisComputerText);
    case LocalFault::not_own:
      return std::string(kNotOwnListenerText);
    case LocalFault::closed_early:
    case LocalFault::refused:
      break;
  }
  return std::string(kBadReplyText);
}

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

std::expected<std::uint16_t, std::string> daemon_json_port(std::string_view text) {
  const auto port = daemon_port_of(text);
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
  const auto port = read_daemon_port(dir);
  if (!port) return std::unexpected(daemon_file_text(port.error()));
  const auto token = read_daemon_token(dir);
  if (!token) return std::unexpected(daemon_file_text(token.error()));
  return ServiceLocation{"127.0.0.1:" + std::to_string(*port), *token};
}

ServiceResult parse_reply(std::string_view reply) {
  const auto status = read_status(reply);
  if (!status) return std::unexpected(std::string(kBadReplyText));
  const ReplyParts parts = split_reply(reply);
  return ServiceReply{*status, std::string(parts.body)};
}

ServiceResult request_at(const ServiceLocation& location, std::string_view method, std::string_view path,
                         std::string_view body, const ExchangeLimits& limits) {
  // A line break in the token would add header lines of its own choosing.
  if (holds_control_character(location.token)) return std::unexpected(std::string(kBadTokenText));
  const auto endpoint = resolve(location.address);
  if (!endpoint) return std::unexpected(endpoint.error());

  const std::string length = std::to_string(body.size());
  HttpRequestWriter writer(method, path, 160 + method.size() + path.size() + location.token.size() + body.size());
  writer.header("Host", "127.0.0.1").header("x-korva-token", location.token);
  writer.header("Content-Type", "application/json").header("Content-Length", length).header("Connection", "close");
  std::string request = std::move(writer).finish(body);

  LocalCallBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + limits.total_timeout;
  bounds.connect_bound = limits.connect_timeout;
  bounds.read_bound = limits.read_timeout;
  bounds.max_reply_bytes = limits.max_reply_bytes;
  // No reader: the reply ends where the service closes the connection.
  const auto reply = local_call(*endpoint, std::move(request), bounds);
  if (!reply) return std::unexpected(failure_text(reply.error()));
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
  // A route the page reaches exactly is matched with the query included, so
  // it takes none; a family is matched on the path before the query.
  for (const PageRoute& route : kPageRoutes) {
    if (route.reach == PageReach::exact && path == route.path) return true;
  }
  for (const PageRoute& route : kPageRoutes) {
    if (route.reach != PageReach::family) continue;
    if (base == route.path) return true;
    if (base.size() > route.path.size() && base.starts_with(route.path) && base[route.path.size()] == '/') return true;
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
