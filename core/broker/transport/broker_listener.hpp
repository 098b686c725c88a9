#pragma once
// The broker's HTTPS listener on the loopback interface: the accept loop,
// one thread per connection, and the reading of exactly one request per
// connection. A request the reader refuses never reaches the request
// pipeline: it is closed without a reply, or answered 400 when its head
// holds characters that are not allowed.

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

// The reader's bounds.
inline constexpr std::size_t kBrokerReadPiece = 4096;
inline constexpr std::size_t kBrokerMaxHead = 65536;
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
  // Names trimmed and lower-cased, values trimmed, in the order received;
  // a repeated name is an entry of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // exactly content-length bytes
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

// Reads one request: the head in pieces until its blank line (failing once
// more than kBrokerMaxHead bytes came without it), the headers, and the body
// of the first content-length header's size (a value that does not read
// counts as 0; more than kBrokerMaxBody fails); bytes after the body are
// dropped. The failure's status is 400 for a head holding a character below
// U+0020 other than TAB, or one from U+007F to U+009F; none for every other
// failure.
std::expected<BrokerRequest, std::optional<std::uint16_t>> read_broker_request(BrokerStream& stream);

// "HTTP/1.1 <status> X" with the JSON content type, the length,
// "Connection: close" and the value as compact JSON in its member order.
// Write errors are ignored.
void write_broker_reply(BrokerStream& stream, int status, const Json& value);

// The body of the 400 reply to a head with characters that are not allowed.
Json bad_head_reply_body();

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
