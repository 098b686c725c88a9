/*
 * Splits a relay address into scheme, host and port, and decides whether plain http may go to the
 * host found. Parsing refuses in a fixed order, scheme, then shape, then port, and the first
 * failure gives the text. The plain-http check works on the parsed struct, so it expects an IPv6
 * host without brackets. Neither step resolves a name or opens a connection.
 */
#include "core/net/relay_address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

constexpr std::string_view kSchemeError = "the relay address must start with https:// (or http:// for a test relay)";
constexpr std::string_view kShapeError = "the relay address must be scheme://host[:port] only";
constexpr std::string_view kBadPort = "bad port";

bool is_loopback_literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

std::expected<RelayAddress, std::string> parse_relay_address(std::string_view text) {
  RelayAddress address;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
    address.tls = true;
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::unexpected(std::string(kSchemeError));
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::unexpected(std::string(kShapeError));

  const std::uint16_t default_port = address.tls ? 443 : 80;
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:8443" splits into
  // "[::1]" and "8443". An IPv6 address therefore needs its port written out, since "[::1]" alone
  // splits into "[:" and "1]", which is a bad port.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    address.host = std::string(rest);
    address.port = default_port;
    return address;
  }
  std::string_view host = rest.substr(0, colon);
  if (host.ends_with(']') && !host.starts_with('[')) {
    address.host = std::string(rest);
    address.port = default_port;
    return address;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const auto port = read_decimal_u16(rest.substr(colon + 1));
  if (!port) return std::unexpected(std::string(kBadPort));
  address.host = std::string(host);
  address.port = *port;
  return address;
}

std::expected<void, std::string> check_plain_relay(const RelayAddress& address, bool allow_plain) {
  if (address.tls || address.host == "localhost" || allow_plain || is_loopback_literal(address.host)) return {};
  return std::unexpected("plain http to " + address.host +
                         " is refused: use https, or set KORVA_ALLOW_PLAIN_RELAY=1 for a relay on your own home "
                         "network");
}

}  // namespace korva
