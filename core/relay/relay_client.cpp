/*
 * Carries out one HTTP exchange with the relay and turns it into a status with JSON or a line of
 * error text. relay_request parses the address, connects, writes what relay_request_text builds
 * and passes the collected bytes to read_relay_reply, which needs no connection of its own.
 * Signing is a separate step: the caller gets the value from relay_auth_value first, and must pass
 * the same method, path and body to both.
 */
#include "core/relay/relay_client.hpp"

#include "core/foundation/lower_case.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/net/chunked_body.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/http_request.hpp"
#include "core/net/http_stream.hpp"
#include "core/platform/environment.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

constexpr std::string_view kBadStatusLine = "bad status line";

// The value of the first head line that begins with "location:", trimmed;
// `head` is already lower case. Lines end at LF, and a CR before it goes.
std::optional<std::string_view> redirect_target(std::string_view head) {
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    // Without an LF, find gives npos and substr takes all that is left. The next line must then
    // empty the head itself, because npos + 1 wraps to 0 and the loop would read the same line
    // forever.
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The 9 is the length of "location:". The result is a view into the caller's string, which has
    // to outlive it.
    if (line.starts_with("location:")) return trim_white_space(line.substr(9));
  }
  return std::nullopt;
}

std::string redirect_text(std::uint16_t status, std::optional<std::string_view> target) {
  std::string text = "The relay address answered with a redirect (status " + std::to_string(status);
  if (target) text += " to " + std::string(*target);
  return text + "). Check the address: it must be the relay itself.";
}

// The extra CA certificates named by KORVA_RELAY_CA, when it is set and the
// file reads; otherwise none, without a word.
std::optional<std::string> relay_extra_ca() {
  const std::optional<std::string> path = env_var_opt("KORVA_RELAY_CA");
  if (!path) return std::nullopt;
  auto bytes = read_file_text(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string relay_auth_value(const ed25519::Seed& seed, std::string_view method, std::string_view path,
                             std::string_view body, std::int64_t ts) {
  // One string serves both the signed text and the returned value, so the receiver can rebuild
  // exactly what was signed.
  const std::string stamp = std::to_string(ts);
  std::string signed_text;
  signed_text.append(method).append("|").append(path).append("|").append(stamp).append("|");
  // The body enters as its hash, and an empty body is hashed too, so the last part is present for
  // a GET as well.
  signed_text += sha256_hex(body);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(signed_text.data());
  const ed25519::Signature signature = ed25519::sign(seed, std::span(bytes, signed_text.size()));
  return "daemon." + stamp + "." + hex_lower(signature);
}

std::string relay_host_value(const RelayAddress& address) {
  // The default depends on the scheme: port 443 is dropped for https but kept for http, giving
  // "relay.example:443".
  const std::uint16_t default_port = address.tls ? 443 : 80;
  if (address.port == default_port) return address.host;
  return address.host + ":" + std::to_string(address.port);
}

std::string relay_request_text(const RelayAddress& address, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view sig) {
  const std::string length = std::to_string(body.size());
  HttpRequestWriter request(method, path);
  request.header("Host", relay_host_value(address)).header("x-korva-sig", sig);
  request.header("Content-Type", "application/json").header("Content-Length", length).header("Connection", "close");
  return std::move(request).finish(body);
}

std::expected<RelayReply, std::string> read_relay_reply(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const std::optional<std::uint16_t> status = read_status(text);
  if (!status) return std::unexpected(std::string(kBadStatusLine));

  const ReplyParts parts = split_reply(text);
  const std::string_view head = parts.head;
  const std::string_view body = parts.body;
  // Header names and gateway names are matched without regard to case through this copy. It must
  // stay alive while the redirect target below points into it, and it is why the error text shows
  // the target in lower case.
  const std::string lower_head = ascii_lower(head);

  // No redirect is followed; any status from 300 to 399 ends as an error. The gateway is tested
  // first so that its own text wins over the general one.
  if (*status >= 300 && *status <= 399) {
    const std::optional<std::string_view> target = redirect_target(lower_head);
    if (target && is_access_gateway_text(*target)) return std::unexpected(std::string(kStagingLockText));
    return std::unexpected(redirect_text(*status, target));
  }
  if (*status == 200) {
    // A login page in the relay's place; a JSON reply that merely mentions
    // the gateway is still the relay's.
    if (is_access_gateway_text(ascii_lower(body)) && !trim_white_space(body).starts_with('{')) {
      return std::unexpected(std::string(kStagingLockText));
    }
  } else if (*status == 401 || *status == 403) {
    // Here a JSON body does not exempt the reply as it does at 200: a "cf-access" header is
    // enough. A 403 with {"error":"bad_sig"} and no trace of the gateway goes on to the caller as
    // a normal reply.
    if (is_access_gateway_text(lower_head) || is_access_gateway_text(ascii_lower(body)) ||
        lower_head.find("cf-access") != std::string::npos) {
      return std::unexpected(std::string(kStagingLockText));
    }
  }

  std::string payload = head_says_chunked(head) ? utf8_lossy(dechunk_body(body)) : std::string(body);
  RelayReply reply;
  reply.status = *status;
  // A body that does not parse is no failure: the reply keeps its null body, as with a 201 that
  // has none.
  if (auto value = parse_json(payload)) reply.body = std::move(*value);
  return reply;
}

std::expected<RelayReply, std::string> relay_request(std::string_view relay, std::string_view method,
                                                     std::string_view path, std::string_view body,
                                                     std::string_view sig) {
  auto address = parse_relay_address(relay);
  if (!address) return std::unexpected(address.error());
  const std::optional<std::string> extra_ca = relay_extra_ca();
  const bool allow_plain = env_flag_on(env_var_opt("KORVA_ALLOW_PLAIN_RELAY"));

  auto stream = connect_http_stream(*address, extra_ca, allow_plain);
  if (!stream) return std::unexpected(stream.error());
  if (auto written = stream->write_all(relay_request_text(*address, method, path, body, sig)); !written) {
    // The prefix tells a failed write from a failed connection. A rejected TLS certificate also
    // shows up here, since the handshake runs with the first write.
    return std::unexpected("write: " + written.error());
  }
  // The request asked for "Connection: close", so the end of the stream marks the end of the
  // reply.
  auto bytes = read_all_stream(*stream);
  if (!bytes) return std::unexpected(bytes.error());
  return read_relay_reply(*bytes);
}

bool is_access_gateway_text(std::string_view text) {
  return text.find(kAccessGatewayLoginDomain) != std::string_view::npos ||
         text.find(kAccessGatewayPath) != std::string_view::npos;
}

std::string link_base_url(const std::optional<std::string>& host, std::string_view relay) {
  auto without_trailing_slashes = [](std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
  };
  if (host) {
    if (host->starts_with("http://") || host->starts_with("https://")) return without_trailing_slashes(*host);
    return "http://" + *host;
  }
  return without_trailing_slashes(relay);
}

}  // namespace korva
