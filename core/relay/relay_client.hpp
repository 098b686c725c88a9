#pragma once
// The one way the service speaks to the relay server: one signed HTTP
// request per call over a fresh connection of the outbound client, answered
// by the reply's status code and JSON body. It also tells when an access
// gateway answers in the relay's place (a login page or a redirect to one),
// so the person reads why instead of a puzzling failure. Every failure is one
// line of English text; nothing is retried or logged here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/relay_address.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The relay's answer: the status and the body, null when the body is not
// JSON. Each caller decides which statuses it accepts.
struct RelayReply {
  std::uint16_t status = 0;
  Json body;
};

// The x-korva-sig value: "daemon.<ts>.<signature hex>", the Ed25519
// signature under the link's seed of "<method>|<path>|<ts>|<sha256 hex of
// the body>". The path carries its query exactly as it is sent. Signatures
// are deterministic: the same inputs give the same value.
std::string relay_auth_value(const ed25519::Seed& seed, std::string_view method, std::string_view path,
                             std::string_view body, std::int64_t ts);

// The Host header's value: the host alone on the scheme's default port,
// else host:port (an IPv6 host without its brackets, as relays expect it).
std::string relay_host_value(const RelayAddress& address);

// The whole request as it goes out, headers in this order and no others:
// Host, x-korva-sig, Content-Type, Content-Length, Connection. A GET carries
// the type and a length of 0 too.
std::string relay_request_text(const RelayAddress& address, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view sig);

// Reads a whole reply as it came off the connection: the status, the access
// gateway and redirect rules, a chunked body, and the body's JSON.
std::expected<RelayReply, std::string> read_relay_reply(std::string_view bytes);

// Sends one request to the relay at `relay` ("https://host[:port]", or
// http:// for a relay on this machine) and reads its reply. KORVA_RELAY_CA
// (a PEM file of extra CA certificates, skipped when it cannot be read) and
// KORVA_ALLOW_PLAIN_RELAY are read on every call.
std::expected<RelayReply, std::string> relay_request(std::string_view relay, std::string_view method,
                                                     std::string_view path, std::string_view body,
                                                     std::string_view sig);

// True when the text names the access gateway's login domain or its path.
// The text is searched as given; callers pass lower-case copies.
bool is_access_gateway_text(std::string_view text);

// The base address of the phone's pairing page: a host given with its
// scheme loses its trailing "/"; one without a scheme gets "http://" and
// is otherwise kept as it is; without a host, the relay address without its
// trailing "/".
std::string link_base_url(const std::optional<std::string>& host, std::string_view relay);

}  // namespace korva
