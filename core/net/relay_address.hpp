#pragma once
// Outside addresses of the form scheme://host[:port]: the relay's address
// and the broker's upstream base addresses are read by the same rules and
// refused with the same texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

struct RelayAddress {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  bool tls = false;  // "https://" rather than "http://"

  friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
};

// Reads "https://host[:port]" or "http://host[:port]" (the scheme in lower
// case exactly); trailing "/" are dropped, any other path is refused. The
// port defaults to 443 or 80.
std::expected<RelayAddress, std::string> parse_relay_address(std::string_view text);

// Plain http is for this machine only: "localhost" (exactly so), 127.x.y.z
// and ::1, unless `allow_plain` is set. https is always accepted.
std::expected<void, std::string> check_plain_relay(const RelayAddress& address, bool allow_plain);

}  // namespace korva
