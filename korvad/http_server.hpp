#pragma once
// The HTTP side of the service, on the loopback API's own small server: a
// fixed pool of connection threads, each blocked in accept() on the shared
// listener and then serving its connection's requests one after another.
// A thread parses the request, reads the whole body under the limits of
// body_reader.hpp, queues the finished request for the main thread and
// waits until the main thread has answered it. Reads are attempted
// directly (no readiness poll before them), nothing asks the kernel for the
// connection's addresses, and the hand-over costs one wake-up each way. The
// main thread never touches a socket.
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
  // Filled on the connection's thread for the hook calls (prepare_request in
  // request_loop.hpp), so that the main thread does not read megabytes of
  // JSON itself: whether the body is UTF-8 and, when it is, its value as
  // request_body_value reads it. The main thread may take the value over.
  std::optional<bool> body_is_utf8;
  std::shared_ptr<Json> body_value;
};

// A queued request with the means to answer it. Answering, or dropping the
// object unanswered, releases the connection thread that waits for it.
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

  // Called on the connection's thread with each finished request before it
  // is queued for the main thread; it may fill in what the request loop
  // reads of it and may block to hold the request back. Set before start().
  using Gate = std::function<void(IncomingRequest&)>;
  void set_gate(Gate gate);

  // Starts accepting connections on the connection threads.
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
