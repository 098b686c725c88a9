#pragma once
// The HTTP side of the service, on the loopback API's own small server.
// One thread multiplexes every connection with epoll: it accepts, reads
// heads and bodies with core/net's readers and under their limits
// (body_reader.hpp, http_request_head.hpp), and writes replies, so an idle
// or slow client costs a descriptor and never a thread. A finished request goes to a small
// pool of threads that run the gate on it and queue it for the main thread;
// its reply comes back to the connection thread through a queue of its own.
// Nothing waits for the main thread on the connection thread, and the main
// thread never touches a socket.
//
// Open connections are capped, and so are the connections that have not
// yet shown a valid token; when either cap is full, the oldest of those is
// closed to make room for a new one, so a crowd of strangers cannot keep
// the owner or an agent out.
//
// Replies always state their length and are never chunked or compressed.
//
// Every request reaches the queue with its body read, or with a mark saying
// why it was not: the main thread checks the token before it looks at the
// mark, so an unknown caller learns nothing about the body limits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

enum class BodyState {
  Complete,  // the body is in `body` (empty for a request without one)
  Failed,    // it could not be read whole: read error or over the size limit
  Busy,      // every body reader was taken; the body was not read
};

struct IncomingRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the raw request target, query included
  // Name and value of each header as received, grouped by name (letter
  // case ignored); headers with the same name keep their order.
  // Accept-Encoding is not passed on: replies are never compressed.
  std::vector<std::pair<std::string, std::string>> headers;
  BodyState body_state = BodyState::Complete;
  std::string body;
  // Filled by the gate for the hook calls (prepare_request in
  // request_loop.hpp), so that the main thread does not read megabytes of
  // JSON itself: whether the body is UTF-8 and, when it is, its value as
  // request_body_value reads it. The main thread may take the value over.
  std::optional<bool> body_is_utf8;
  std::shared_ptr<Json> body_value;
};

// The most connections open at once, and the most of them that have not
// yet been answered as a known caller (any reply but 401 vouches for the
// connection's caller).
inline constexpr std::size_t kMaxOpenConnections = 1024;
inline constexpr std::size_t kMaxUnauthenticatedConnections = 256;

// The most connections one caller (one token) keeps open between its
// requests: one agent that opens connections as fast as it can takes only
// its share, and the owner and the other agents find room.
inline constexpr std::size_t kMaxConnectionsPerCaller = kMaxOpenConnections / 8;

struct ConnectionCaps {
  std::size_t open = kMaxOpenConnections;
  std::size_t unauthenticated = kMaxUnauthenticatedConnections;
  std::size_t per_caller = kMaxConnectionsPerCaller;
};

// The caps under a limit of `descriptors` open descriptors for the process:
// the maxima above, lowered so that the connections leave room for
// everything else the service opens.
ConnectionCaps connection_caps(std::uint64_t descriptors);

// A queued request with the means to answer it. Answering, or dropping the
// object unanswered, hands the reply (or its absence) back to the
// connection.
class PendingRequest {
 public:
  struct Slot;

  PendingRequest(IncomingRequest request, std::shared_ptr<Slot> slot);
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  const IncomingRequest& request() const { return request_; }
  void respond(WireReply reply);

 private:
  IncomingRequest request_;
  std::shared_ptr<Slot> slot_;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a listener to the first address the host resolves to that
  // accepts it, on the port (0: any free one). Gives the port really bound,
  // or the system's error text.
  std::expected<std::uint16_t, std::string> bind(const std::string& host, std::uint16_t port);

  // Called with each finished request before it is queued for the main
  // thread, on a thread of the server's gate pool (never on the thread that
  // serves the connections); it may fill in what the request loop reads of
  // it and may block to hold the request back. Set before start().
  using Gate = std::function<void(IncomingRequest&)>;
  void set_gate(Gate gate);

  // Starts accepting and serving connections.
  void start();

  struct Next {
    bool ended = false;  // the server stopped accepting; no request will come
    std::optional<PendingRequest> request;
  };
  // Waits up to `timeout` for the next finished request.
  Next wait_next(std::chrono::milliseconds timeout);

  // Every finished request already waiting, in the order they came,
  // without waiting for more.
  std::vector<PendingRequest> take_waiting();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korva
