/*
 * Makes one blocking HTTP exchange with a hook route on the loopback address: connect, send the
 * JSON body, read the reply to its end, then take the status and body from it. A failure in
 * connecting, writing or reading, or an unreadable status line, ends the call with an error text;
 * an HTTP error status is still an answer.
 */
#include "core/net/hook_client.hpp"

#include <optional>

#include "core/foundation/json_read.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/http_request.hpp"
#include "core/net/http_stream.hpp"

namespace korva {

std::expected<HookAnswer, std::string> ask_daemon_hook(std::uint16_t port, std::string_view token,
                                                       std::string_view route, const Json& body) {
  OutboundOptions options;
  options.connect_timeout = kHookConnectTimeout;
  options.read_timeout = kHookReceiveTimeout;
  options.write_timeout = kHookReceiveTimeout;
  auto connection = connect_http_stream(RelayAddress{"127.0.0.1", port, false}, std::nullopt, false, options);
  if (!connection) return std::unexpected(connection.error());
  const std::string text = canonical_json(body);
  const std::string length = std::to_string(text.size());
  HttpRequestWriter request("POST", route, route.size() + token.size() + text.size() + 96);
  request.header("Host", "x").header("x-korva-token", token).header("Content-Length", length);
  // The reply is read until the stream ends, so the peer is asked to close once it has answered.
  request.header("Connection", "close");
  if (auto written = connection->write_all(std::move(request).finish(text)); !written) {
    return std::unexpected(written.error());
  }
  auto raw = read_all_stream(*connection);
  if (!raw) return std::unexpected(raw.error());
  const std::string reply = utf8_lossy(*raw);

  const std::optional<std::uint16_t> status = read_status(reply);
  if (!status) return std::unexpected(std::string("bad status"));
  HookAnswer answer;
  answer.status = *status;
  // A missing blank line or a body that does not parse leaves the default body and keeps the
  // status.
  if (const ReplyParts parts = split_reply(reply); parts.whole_head) {
    if (auto parsed = parse_json(parts.body)) answer.body = std::move(*parsed);
  }
  return answer;
}

}  // namespace korva
