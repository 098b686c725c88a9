#pragma once
// Forwarding one call to the real service with the real key: one connection
// per call with "Connection: close", the whole reply read, no redirect
// followed. The key goes only to the upstream address of its own service and
// only where that service expects it: the access_token query parameter for
// meta, the exchange's signed request for an exchange, a Bearer header for
// the others. The agent's headers that may travel are given by the caller
// (header_pass.hpp), never a credential; no error text quotes the request
// line or a header that was sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/transport/broker_state.hpp"
#include "core/broker/transport/header_pass.hpp"
#include "core/foundation/json.hpp"
#include "core/net/http_request.hpp"

namespace korva {

struct UpstreamReply {
  std::uint16_t status = 0;
  // The body's bytes as they came (decoded from chunked form when the reply
  // was chunked); decoded only where a caller reads it as JSON.
  std::string body;
  // The reply's header lines as they came (names in their own letter
  // case), in order.
  HeaderList headers;
};

struct UpstreamOptions {
  // The agent's headers that travel with the call, already filtered; a
  // header of the same name as one the credential placement writes is left
  // out. Without a User-Agent among them the broker's own is sent.
  HeaderList headers;
  // A call that needs no key (an exchange's public market data): no
  // credential is placed and nothing is signed.
  bool no_credential = false;
};

// Sends the call to the service's upstream. Errors: "no upstream for this
// service", the address reader's and the connection's texts, the signer's,
// "write: " and the system's text, the reader's, "bad status line". An
// upstream error status is no error here. A Content-Type and a
// Content-Length go out only with a body: a body that is not empty, or any
// POST, PUT or PATCH.
std::expected<UpstreamReply, std::string> send_upstream(BrokerState& state, std::string_view service,
                                                        std::string_view method, std::string_view path,
                                                        std::string_view key, std::string_view body,
                                                        std::string_view content_type,
                                                        const UpstreamOptions& options = {});

// The path without any query piece that starts with "access_token="; the
// "?" goes too when no piece is left. Empty pieces stay.
std::string strip_access_token(std::string_view path);

// The real key stored under the vault name, read under the vault's lock;
// none when there is none.
std::optional<std::string> vault_secret(BrokerState& state, std::string_view vault_name);

// True while the vault refuses every call (KeyVault::broken).
bool vault_is_broken(BrokerState& state);

// The document of that id from the documents service as a JSON value:
// "status <n>" for a status other than 200, the reader's text for a body
// that is not JSON, transport errors unchanged.
std::expected<Json, std::string> fetch_doc(BrokerState& state, std::string_view document_id, std::string_view key);

// Milliseconds since 1970-01-01 UTC; 0 when the clock is before that.
std::uint64_t unix_millis();

}  // namespace korva
