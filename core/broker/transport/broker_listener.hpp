#pragma once
// The broker's HTTPS listener on the loopback interface: the accept loop,
// one thread per connection, and the reading of exactly one request per
// connection. The request is read by the same rules as the service's own
// (core/net's request-head and body readers), so the broker refuses every
// framing the service refuses, with the same status, and reads a chunked
// body as the service does: the decision always sees the bytes that go
// upstream. A request the reader refuses never reaches the request
// pipeline: it is answered with its status, or closed without a reply when
// it broke off.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/transport/broker_state.hpp"
#include "core/broker/transport/broker_tls.hpp"
#include "core/foundation/json.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {

// The reader's bounds: the head's are the service's (http_request_head.hpp),
// and so is the body's, stated or chunked.
inline constexpr std::size_t kBrokerReadPiece = 4096;
inline constexpr std::size_t kBrokerMaxBody = 8 * 1024 * 1024;

// The stack of each connection thread.
inline constexpr std::size_t kBrokerConnectionStack = 2 * 1024 * 1024;

// The most connections served at once, and the most of them still in their
// TLS handshake. A new connection beyond either cap makes room by closing
// the oldest connection still in its handshake, or, with none in a
// handshake, the oldest that has not yet delivered its request; when there
// is no such connection the new one is closed at once.
inline constexpr std::size_t kBrokerMaxConnections = 128;
inline constexpr std::size_t kBrokerMaxHandshakes = 32;

// One agent request as the connection delivered it.
struct BrokerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  // Names lower-cased, values trimmed, in the order received; a repeated
  // name is an entry of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Exactly the stated number of bytes, or the chunks decoded.
  std::string body;
};

// Why a request was not read.
struct BrokerRefusal {
  // The status the agent is answered with; none when the connection broke
  // off (a read error, a time-out, the end of the stream) and no reply is
  // written.
  std::optional<std::uint16_t> status;
  // The head holds characters that are not allowed (the 400 reply then
  // says so).
  bool forbidden_characters = false;
};

// Where one request is read from and its reply written to.
class BrokerStream {
 public:
  virtual ~BrokerStream() = default;
  // Reads what arrives, at most `buffer.size()` bytes; 0 at the end of the
  // stream; none on an error or a time-out.
  virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
  // Writes all the bytes; false when they could not all be written.
  virtual bool write_all(std::string_view bytes) = 0;
};

// The time-outs of one connection.
struct BrokerTimeouts {
  // Each read.
  std::chrono::milliseconds read{15000};
  // The whole request, head and body: a client that trickles a byte now
  // and then cannot hold its thread for ever.
  std::chrono::milliseconds whole_request{60000};
};

// Writes the connection's one reply to the stream; the request pipeline.
using BrokerRequestHandler = std::function<void(BrokerState&, const BrokerRequest&, BrokerStream&)>;

// Reads one request: the head in pieces until it ends, refused with 400
// when it holds a character below U+0020 other than TAB or one from U+007F
// to U+009F, then by parse_request_head (the service's statuses: 400, 414,
// 431); then the body by BodyReader under kBrokerMaxBody, a larger or
// malformed one refused with 400. An agent that asked to be told to go on
// is told so before its body is read. Bytes after the body are dropped.
std::expected<BrokerRequest, BrokerRefusal> read_broker_request(BrokerStream& stream);

// "HTTP/1.1 <status> X" with the JSON content type, the length,
// "Connection: close" and the value as compact JSON in its member order.
// Write errors are ignored.
void write_broker_reply(BrokerStream& stream, int status, const Json& value);

// The body of the 400 reply to a head with characters that are not allowed.
Json bad_head_reply_body();

// The body of the reply to any other request the reader refuses.
Json unreadable_request_reply_body();

// What the listener learns of a connection while it is served, to keep its
// caps.
class BrokerConnectionWatch {
 public:
  virtual ~BrokerConnectionWatch() = default;
  // The TLS handshake is done.
  virtual void handshake_done() = 0;
  // A whole request was read; false when the connection was closed to make
  // room meanwhile, and the request must not be served.
  virtual bool request_read() = 0;
  // The connection is about to be closed.
  virtual void closing() = 0;
};

// Serves one accepted connection: TLS on the shared configuration, one
// request, its reply (from the handler, or the 400 reply), the close
// notification, and the close. With a watch, the handshake is made before
// the request is read, and the watch is told of each step.
void serve_broker_connection(UniqueFd socket, const std::shared_ptr<BrokerState>& state,
                             const BrokerTlsConfig& tls, const BrokerRequestHandler& handler,
                             const BrokerTimeouts& timeouts, BrokerConnectionWatch* watch = nullptr);

// Accepts connections for ever, each served on a detached thread of its own
// with a kBrokerConnectionStack stack, within the caps above. An accept
// error, or a thread that cannot be started, drops that connection only.
[[noreturn]] void broker_accept_loop(UniqueFd listener, std::shared_ptr<BrokerState> state, BrokerTlsConfig tls,
                                     BrokerRequestHandler handler, BrokerTimeouts timeouts);

}  // namespace korva
