/*
 * Sends one call to a service and reads its whole reply. send_upstream finds the address, refuses
 * text that cannot stand in a request head, places the credential, adds the agent's headers, and
 * only then connects, writes and reads. fetch_doc builds on it and parses the reply as JSON. The
 * vault and policy helpers take the matching lock in the shared state for the length of one lookup
 * and return a plain value, so no lock is held during network traffic.
 */
#include "core/broker/transport/upstream.hpp"

#include <algorithm>
#include <chrono>

#include "core/foundation/ascii_text.hpp"
#include "core/broker/exchanges/exchange_sign.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/net/http_reply.hpp"
#include "core/net/relay_address.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// The '=' is part of the match, so a parameter such as access_token_type=x is not taken for the
// token.
constexpr std::string_view kAccessToken = "access_token=";

// A byte that would end a request line or a header early, or start another
// one, if it were written into the head.
bool breaks_head(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// True when the text can stand in the head as written: no control
// character, and for the request line no blank either (a blank would let a
// path carry a second target or a protocol of its own).
bool head_safe(std::string_view text, bool allow_blank) {
  // Tabs count as control characters and are refused even where blanks are allowed, while bytes
  // from 0x80 up pass. An empty text passes too, which is why send_upstream tests the method for
  // emptiness separately.
  return std::none_of(text.begin(), text.end(), [&](char c) { return breaks_head(c) || (!allow_blank && c == ' '); });
}

bool demo_mode(BrokerState& state, std::string_view service) {
  std::lock_guard lock(state.orders.policy_mutex);
  const auto& demo = state.orders.policy.demo;
  return std::find(demo.begin(), demo.end(), service) != demo.end();
}

}  // namespace

// Rebuilds the query piece by piece: "/me?a=1&access_token=k&b=2" becomes "/me?a=1&b=2", and
// "/me?access_token=k" becomes "/me".
std::string strip_access_token(std::string_view path) {
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) return std::string(path);
  const std::string_view query = path.substr(question + 1);
  std::string kept;
  bool any = false;
  std::size_t start = 0;
  // The <= lets an empty last piece be visited, so "a=1&" keeps its trailing '&'. After the last
  // piece start is size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.starts_with(kAccessToken)) continue;
    // A flag rather than a test for empty text: in "&a=1" the first piece is empty but counts, and
    // its separator must be kept.
    if (any) kept += '&';
    kept += piece;
    any = true;
  }
  std::string out(path.substr(0, question));
  if (any) {
    out += '?';
    out += kept;
  }
  return out;
}

// A vault that is not set and a name without a key both give nullopt; the caller cannot tell them
// apart here.
std::optional<std::string> vault_secret(BrokerState& state, std::string_view vault_name) {
  std::lock_guard lock(state.vault.mutex);
  if (!state.vault.vault) return std::nullopt;
  return state.vault.vault->get(vault_name);
}

// A vault that is not set is reported as not broken.
bool vault_is_broken(BrokerState& state) {
  std::lock_guard lock(state.vault.mutex);
  return state.vault.vault && state.vault.vault->broken().has_value();
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A negative count cast to unsigned would turn into an enormous timestamp.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::expected<UpstreamReply, std::string> send_upstream(BrokerState& state, std::string_view service,
                                                        std::string_view method, std::string_view path,
                                                        std::string_view key, std::string_view body,
                                                        std::string_view content_type,
                                                        const UpstreamOptions& options) {
  // 1 and 2. Where the service lives; the real key goes nowhere else.
  const auto upstream = state.upstreams.find(service);
  // An unknown service fails here, before the key is placed anywhere.
  if (upstream == state.upstreams.end()) return std::unexpected(std::string("no upstream for this service"));
  const auto address = parse_relay_address(upstream->second);
  if (!address) return std::unexpected(address.error());

  // A method, path or content type that could end the request line or a
  // header early would let the caller write a request of its own around
  // the key; such a call is not sent.
  if (method.empty() || !head_safe(method, false) || !head_safe(path, false) || !head_safe(content_type, true)) {
    return std::unexpected(std::string("the request cannot be written as given"));
  }

  // 4. The Host value.
  std::string host = address->host;
  // A port such as 8443 is appended to the host; 443 and 80 are left off. This comes before the
  // credential step because the signer is given the same Host text that is sent.
  if (address->port != 443 && address->port != 80) host += ":" + std::to_string(address->port);

  // 5. The credential in its place.
  std::string send_path;
  std::string send_body;
  std::string credential_headers;
  bool content_type_line = true;
  // Lower-cased names of the headers the credential step writes. The agent header loop below skips
  // these, so an agent's header cannot stand beside the broker's under the same name.
  std::vector<std::string> credential_names;
  if (options.no_credential) {
    send_path = strip_access_token(path);
    send_body = std::string(body);
  } else if (is_service(service, FixedService::Meta)) {
    // Stripping first keeps an access_token from the caller's path from travelling next to the
    // real one. It also decides the separator: "/me?access_token=s" shrinks to "/me" and gets '?',
    // while "/me?a=1" gets '&'.
    send_path = strip_access_token(path);
    send_path += send_path.find('?') == std::string::npos ? '?' : '&';
    send_path += kAccessToken;
    send_path += key;
    send_body = std::string(body);
  } else if (const auto profile = lookup_profile(service)) {
    SignInput input;
    input.method = std::string(method);
    input.path = std::string(path);
    input.body = std::string(body);
    input.host = host;
    input.key_text = std::string(key);
    input.content_type = std::string(content_type);
    input.now_ms = unix_millis();
    input.demo = demo_mode(state, service);
    // Fresh random bytes are drawn for each signed call, as many as the signer's input has room
    // for.
    const Bytes random = random_bytes(input.random.size());
    std::copy(random.begin(), random.end(), input.random.begin());
    auto signed_request = sign_exchange_request(*profile, input);
    if (!signed_request) return std::unexpected(signed_request.error());
    // From here on the signer's path and body are used, not the caller's, so what is sent is what
    // the signer returned. Content-Length is later taken from this body for the same reason.
    send_path = std::move(signed_request->path_and_query);
    send_body = std::move(signed_request->body);
    for (const auto& [name, value] : signed_request->headers) {
      credential_headers += header_line(name, value);
      credential_names.push_back(ascii_lower(name));
    }
    content_type_line = !signed_request->no_content_type;
  } else {
    send_path = std::string(path);
    send_body = std::string(body);
    credential_headers = header_line("Authorization", "Bearer " + std::string(key));
    credential_names.emplace_back("authorization");
  }

  // The agent's headers that travel, and a User-Agent in any case.
  std::string agent_headers;
  bool user_agent = false;
  for (const auto& [name, value] : options.headers) {
    const std::string lower = ascii_lower(name);
    // The first four are written by this function itself, so a copy from the agent would appear
    // twice in the head.
    if (lower == "host" || lower == "content-length" || lower == "content-type" || lower == "connection" ||
        std::find(credential_names.begin(), credential_names.end(), lower) != credential_names.end()) {
      continue;
    }
    // An unfit header is left out on its own and the call still goes ahead, unlike an unfit path
    // or method. The test for an empty key matters: searching for an empty text succeeds at
    // position 0 and would drop every header.
    if (!head_safe(name, false) || !head_safe(value, true) || (!key.empty() && value.find(key) != std::string_view::npos)) {
      continue;
    }
    // Set only after the checks above, so a User-Agent that was skipped there is still replaced by
    // the broker's own.
    if (lower == "user-agent") user_agent = true;
    agent_headers += header_line(name, value);
  }
  if (!user_agent) agent_headers += header_line("User-Agent", kBrokerUserAgent);
  // A POST with an empty body still sends "Content-Length: 0"; a GET or DELETE with an empty body
  // sends neither body header.
  const bool carries_body = !send_body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  // 3. The connection (after the signing, so nothing is opened for a call
  // that cannot be signed).
  auto stream = connect_http_stream(*address, state.upstream_ca, state.allow_plain_upstream, state.outbound);
  if (!stream) return std::unexpected(stream.error());

  // 6. The head and the body.
  HttpRequestWriter request(method, send_path, 256 + send_path.size() + credential_headers.size() + send_body.size());
  request.header("Host", host).header_lines(credential_headers).header_lines(agent_headers);
  if (carries_body) {
    if (content_type_line && !content_type.empty()) request.header("Content-Type", content_type);
    request.header("Content-Length", std::to_string(send_body.size()));
  }
  // Asks the service to close the connection after its reply, which suits reading the stream as a
  // whole below.
  request.header("Connection", "close");
  if (auto written = stream->write_all(std::move(request).finish(send_body)); !written) {
    return std::unexpected("write: " + written.error());
  }

  // 7 to 10. The reply.
  auto reply = read_all_stream(*stream);
  if (!reply) return std::unexpected(reply.error());
  const std::optional<std::uint16_t> status = read_status(*reply);
  if (!status) return std::unexpected(std::string("bad status line"));
  UpstreamReply out;
  out.status = *status;
  const ReplyParts parts = split_reply(*reply);
  // When the head is incomplete only the status is returned, with headers and body left empty;
  // this is not reported as an error.
  if (!parts.whole_head) return out;
  out.headers = reply_headers_of(parts.head);
  out.body = reply_body(parts.head, parts.body);
  return out;
}

// The content type passed here is checked but not written, as a GET with an empty body carries
// none.
std::expected<Json, std::string> fetch_doc(BrokerState& state, std::string_view document_id, std::string_view key) {
  auto reply = send_upstream(state, service_name(FixedService::Docs), "GET", "/v1/documents/" + std::string(document_id), key, "",
                             "application/json");
  if (!reply) return std::unexpected(reply.error());
  // Any status but 200 is an error here, other 2xx codes included, although send_upstream itself
  // reports them as ordinary replies.
  if (reply->status != 200) return std::unexpected("status " + std::to_string(reply->status));
  auto parsed = parse_json(utf8_lossy(reply->body));
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace korva
