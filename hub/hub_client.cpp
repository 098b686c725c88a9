#include "hub/hub_client.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "core/foundation/json_read.hpp"
#include "core/foundation/utf8.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/http_request.hpp"
#include "core/net/http_stream.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// The bounds of one request. The hub shares the outbound client's bounds
// for connecting, writing, the whole call and the reply's size, so a hub
// that stalls or floods holds the hub thread no longer than an upstream
// service could; each wait for data lasts at most 10 seconds.
OutboundOptions hub_options() {
  OutboundOptions options;
  options.read_timeout = std::chrono::milliseconds(10000);
  return options;
}

// The hub's address: "host:port", "[ipv6]:port" (a "%" scope may follow the
// address inside the brackets); the port is required. A host without
// brackets may not hold a colon, so an IPv6 address is never misread.
std::expected<RelayAddress, std::string> parse_hub_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(1, close - 1).find(':') == std::string_view::npos) {
      return std::unexpected(std::string("address: invalid hub address"));
    }
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return std::unexpected(std::string("address: the hub address has no port"));
    port_text = rest.substr(1);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("address: the hub address has no port"));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected(std::string("address: invalid hub address"));
  }
  if (host.empty()) return std::unexpected(std::string("address: invalid hub address"));
  if (port_text.empty()) return std::unexpected(std::string("address: the hub address has no port"));
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::unexpected(std::string("address: invalid port"));
  }
  return RelayAddress{std::string(host), port, false};
}

// The reader's text for bytes that are not UTF-8: where the first broken
// sequence starts.
std::string utf8_error_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [length, ch] = utf8_front(text.substr(at));
    if (length == 0) break;
    at += length;
  }
  return "invalid utf-8 sequence at byte " + std::to_string(at);
}

HubError status_zero(std::string message) { return HubError{std::move(message), 0}; }

// The reply read to its end, judged as the hub client reads it.
std::expected<Json, HubError> read_hub_reply(std::string_view reply) {
  const ReplyParts parts = split_reply(reply);
  if (!parts.whole_head) return std::unexpected(status_zero("bad response"));
  if (!is_valid_utf8(parts.head)) return std::unexpected(status_zero(utf8_error_text(parts.head)));
  const std::optional<std::uint16_t> status = read_status(parts.head);
  if (!status) return std::unexpected(status_zero("bad status"));

  // The body is taken as it is (no chunked decoding); anything that is not
  // JSON counts as null.
  auto parsed = parse_json(parts.body);
  Json value = parsed ? std::move(*parsed) : Json();
  if (*status == 200) return value;
  const Json* error = value.find("error");
  std::string message = error != nullptr && error->is_string() ? error->as_string() : std::string("error");
  return std::unexpected(HubError{std::move(message), *status});
}

}  // namespace

HubClient::HubClient(std::string hub, std::string member_id, const ed25519::Seed& sign_seed)
    : clock(unix_now),
      nonce_source([] { return random_bytes(kHubNonceBytes); }),
      hub_(std::move(hub)),
      member_id_(std::move(member_id)),
      sign_seed_(sign_seed) {}

HubClient::~HubClient() { OPENSSL_cleanse(sign_seed_.data(), sign_seed_.size()); }

std::string hub_signed_text(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                            std::string_view body) {
  std::string text;
  text.append(method).append("|").append(path).append("|").append(std::to_string(ts));
  text.append("|").append(nonce).append("|").append(sha256_hex(body));
  return text;
}

std::expected<Json, HubError> hub_request(const HubClient& client, std::string_view method, std::string_view path,
                                          std::string_view body) {
  const std::int64_t ts = client.clock ? client.clock() : unix_now();
  const Bytes nonce_bytes = client.nonce_source ? client.nonce_source() : random_bytes(kHubNonceBytes);
  const std::string nonce = hex_lower(nonce_bytes);
  const std::string signed_text = hub_signed_text(method, path, ts, nonce, body);
  const std::string sig = hex_lower(ed25519::sign(client.sign_seed(), as_bytes(signed_text)));

  const std::string length = std::to_string(body.size());
  const std::string stamp = std::to_string(ts);
  HttpRequestWriter writer(method, path);
  writer.header("Host", client.hub()).header("Connection", "close").header("Content-Length", length);
  writer.header("X-Halvion-Member", client.member_id()).header("X-Halvion-Ts", stamp);
  writer.header("X-Halvion-Nonce", nonce).header("X-Halvion-Sig", sig);
  const std::string request = std::move(writer).finish(body);

  auto address = parse_hub_address(client.hub());
  if (!address) return std::unexpected(status_zero(address.error()));
  // Plain TCP is the hub's protocol wherever the hub is: its content is
  // sealed and its answers are signed.
  auto stream = connect_http_stream(*address, std::nullopt, true, hub_options());
  if (!stream) return std::unexpected(status_zero(stream.error()));
  if (auto written = stream->write_all(request); !written) {
    return std::unexpected(status_zero("write: " + written.error()));
  }
  auto reply = read_all_stream(*stream);
  if (!reply) return std::unexpected(status_zero(reply.error()));
  return read_hub_reply(*reply);
}

}  // namespace korva
