#include "hub/hub_client.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "core/broker/http_stream.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/utf8.hpp"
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

// An unsigned 16-bit decimal number; a leading "+" is accepted.
std::optional<std::uint16_t> parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return status;
}

HubError status_zero(std::string message) { return HubError{std::move(message), 0}; }

// The reply read to its end, judged as the hub client reads it.
std::expected<Json, HubError> read_hub_reply(std::string_view reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected(status_zero("bad response"));
  const std::string_view head = reply.substr(0, head_end);
  if (!is_valid_utf8(head)) return std::unexpected(status_zero(utf8_error_text(head)));

  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  // The second field when the line is split at single spaces.
  const std::size_t first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return std::unexpected(status_zero("bad status"));
  std::string_view second = status_line.substr(first_space + 1);
  second = second.substr(0, second.find(' '));
  const std::optional<std::uint16_t> status = parse_status(second);
  if (!status) return std::unexpected(status_zero("bad status"));

  // The body is taken as it is (no chunked decoding); anything that is not
  // JSON counts as null.
  auto parsed = parse_json(reply.substr(head_end + 4));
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

  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(client.hub()).append("\r\n");
  request.append("Connection: close\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("X-Halvion-Member: ").append(client.member_id()).append("\r\n");
  request.append("X-Halvion-Ts: ").append(std::to_string(ts)).append("\r\n");
  request.append("X-Halvion-Nonce: ").append(nonce).append("\r\n");
  request.append("X-Halvion-Sig: ").append(sig).append("\r\n");
  request.append("\r\n");
  request.append(body);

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
