#include "korvad/http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvad/body_reader.hpp"

namespace korva {

struct PendingRequest::Slot {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<WireReply> reply;

  void finish(std::optional<WireReply> r) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      reply = std::move(r);
    }
    answered.notify_all();
  }

  std::optional<WireReply> wait() {
    std::unique_lock lock(mutex);
    answered.wait(lock, [this] { return done; });
    return std::move(reply);
  }
};

PendingRequest::PendingRequest(IncomingRequest request, std::shared_ptr<Slot> slot)
    : request_(std::move(request)), slot_(std::move(slot)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->finish(std::nullopt);
    request_ = std::move(other.request_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PendingRequest::~PendingRequest() {
  if (slot_) slot_->finish(std::nullopt);
}

void PendingRequest::respond(WireReply reply) {
  if (!slot_) return;
  slot_->finish(std::move(reply));
  slot_.reset();
}

namespace {

// Threads of the library's pool. Each open connection holds one while it
// lives, so the pool leaves room for kMaxBodyReaders slow bodies and still
// serves the hooks, the desktop and the tray beside them.
constexpr std::size_t kHttpThreads = 48;
constexpr time_t kKeepAliveSecs = 5;
constexpr std::size_t kKeepAliveMaxRequests = 100;

// The hand-over between the library's threads and the main thread.
class RequestQueue {
 public:
  // Queues the request and waits for the main thread's answer; none when
  // the service will not answer it (it stopped serving).
  std::optional<WireReply> submit(IncomingRequest request) {
    if (gate_) gate_(request);
    auto slot = std::make_shared<PendingRequest::Slot>();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      items_.emplace_back(std::move(request), slot);
    }
    ready_.notify_one();
    return slot->wait();
  }

  HttpServer::Next wait_next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || ended_; });
    if (items_.empty()) return HttpServer::Next{ended_, std::nullopt};
    auto [request, slot] = std::move(items_.front());
    items_.pop_front();
    return HttpServer::Next{false, PendingRequest(std::move(request), std::move(slot))};
  }

  std::vector<PendingRequest> take_waiting() {
    std::vector<PendingRequest> out;
    std::lock_guard lock(mutex_);
    out.reserve(items_.size());
    for (auto& [request, slot] : items_) out.emplace_back(std::move(request), std::move(slot));
    items_.clear();
    return out;
  }

  // The server stopped accepting: what is queued is still served.
  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_all();
  }

  // Nothing more will be served: waiting threads are released unanswered.
  void close() {
    std::deque<std::pair<IncomingRequest, std::shared_ptr<PendingRequest::Slot>>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ended_ = true;
      dropped.swap(items_);
    }
    for (auto& item : dropped) item.second->finish(std::nullopt);
    ready_.notify_all();
  }

  // Set before the library's threads start, read by them afterwards.
  void set_gate(HttpServer::Gate gate) { gate_ = std::move(gate); }

 private:
  HttpServer::Gate gate_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<IncomingRequest, std::shared_ptr<PendingRequest::Slot>>> items_;
  bool ended_ = false;
  bool closed_ = false;
};

// The methods whose bodies the library reads for us.
bool reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_chunked(const httplib::Request& req) {
  return strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// The length the request states for its body, the way the library reads it:
// a chunked body states none, and neither does a Content-Length that is not
// a plain decimal number.
std::optional<std::uint64_t> stated_length(const httplib::Request& req) {
  if (is_chunked(req) || !req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The library adds these four to the headers it received, each after any
// header of the same name the client sent.
constexpr std::string_view kLibraryHeaders[] = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};

IncomingRequest incoming_from(const httplib::Request& req) {
  IncomingRequest in;
  in.method = req.method;
  in.target = req.target;
  for (auto it = req.headers.begin(); it != req.headers.end(); ++it) {
    const auto next = std::next(it);
    const bool last_of_its_name =
        next == req.headers.end() || strcasecmp(next->first.c_str(), it->first.c_str()) != 0;
    bool added_by_library = false;
    for (std::string_view name : kLibraryHeaders) {
      added_by_library = added_by_library || (last_of_its_name && it->first == name);
    }
    if (!added_by_library) in.headers.emplace_back(it->first, it->second);
  }
  return in;
}

// The rest of a body the service did not read would be taken for the next
// request on the connection, so the client is told to close it. (The
// library itself keeps a connection open unless the request asked to close
// it.)
void close_after_reply(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Connection") != "close") res.set_header("Connection", "close");
}

void write_reply(const httplib::Request& req, httplib::Response& res, const std::optional<WireReply>& reply) {
  if (!reply) {
    res.status = 503;
    close_after_reply(req, res);
    return;
  }
  res.status = reply->status;
  if (reply->json_content_type) {
    res.set_content(reply->body, "application/json");
  } else {
    res.body = reply->body;
  }
}

void set_listener_options(int sock) {
  // The library's default also sets SO_REUSEPORT, which would let a second
  // listener share our port and take some of our connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Why the host and port cannot be bound, found by trying the way the
// library does: the resolver's error, or the last address's bind error.
std::string bind_error_text(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
  }
  std::string last = "no address to bind";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      last = os_error_text(errno);
      continue;
    }
    set_listener_options(sock);
    if (::bind(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = os_error_text(errno);
    } else if (::listen(sock, 5) != 0) {
      last = os_error_text(errno);
    } else {
      last = "the address was taken while the server bound it";
    }
    ::close(sock);
  }
  ::freeaddrinfo(found);
  return last;
}

// Releases a reader slot however the read ends.
class ReaderSlotGuard {
 public:
  explicit ReaderSlotGuard(ReaderSlots* slots) : slots_(slots) {}
  ~ReaderSlotGuard() { release(); }
  ReaderSlotGuard(const ReaderSlotGuard&) = delete;
  ReaderSlotGuard& operator=(const ReaderSlotGuard&) = delete;
  void release() {
    if (slots_) slots_->release();
    slots_ = nullptr;
  }

 private:
  ReaderSlots* slots_;
};

}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
  RequestQueue queue;
  ReaderSlots readers;
  std::thread listener;

  Impl() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    server.set_socket_options(set_listener_options);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(kKeepAliveSecs);
    server.set_keep_alive_max_count(kKeepAliveMaxRequests);
    server.set_read_timeout(kBodyDeadline);
    server.set_payload_max_length(kMaxBodyBytes);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return before_routing(req, res);
    });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { serve_with_body(req, res, reader); };
    server.Post("/", with_body);
    server.Put("/", with_body);
    server.Patch("/", with_body);
    server.Delete("/", with_body);

    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      // The library names a body without a type "text/plain"; the service's
      // replies without a type (the busy answer) go out without one.
      if (res.get_header_value("Content-Type") == "text/plain") res.headers.erase("Content-Type");
    });
  }

  ~Impl() {
    queue.close();
    server.stop();
    if (listener.joinable()) listener.join();
  }

  httplib::Server::HandlerResponse before_routing(const httplib::Request& req, httplib::Response& res) {
    // Library 0.11 has no switch for these: a reply would be compressed when
    // the client accepts it, and cut to a range when the client asks for
    // one. The request object it hands over as const is its own mutable
    // one, so the two are taken out of the request here.
    auto& request = const_cast<httplib::Request&>(req);
    request.ranges.clear();
    request.headers.erase("Accept-Encoding");
    if (reads_body(req.method)) {
      // Routing is by the raw target in the main thread; the library's own
      // route match (on the decoded path) only has to reach the one handler.
      request.path = "/";
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Other methods carry no body the library would read.
    write_reply(req, res, queue.submit(incoming_from(req)));
    if (stated_length(req).value_or(0) > 0 || is_chunked(req)) close_after_reply(req, res);
    return httplib::Server::HandlerResponse::Handled;
  }

  void serve_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    IncomingRequest in = incoming_from(req);
    const std::optional<std::uint64_t> stated = stated_length(req);
    if (stated && *stated > kMaxBodyBytes) {
      in.body_state = BodyState::Failed;
      write_reply(req, res, queue.submit(std::move(in)));
      close_after_reply(req, res);
      return;
    }
    const bool counted = counts_as_reader(req.has_header("Expect"), stated);
    if (counted && !readers.try_acquire()) {
      in.body_state = BodyState::Busy;
      write_reply(req, res, queue.submit(std::move(in)));
      close_after_reply(req, res);
      return;
    }
    ReaderSlotGuard slot(counted ? &readers : nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
    BodyCollector collector(deadline);
    const bool whole = reader([&collector](const char* data, std::size_t size) {
      return collector.take(std::string_view(data, size), std::chrono::steady_clock::now());
    });
    slot.release();
    // A client that went silent is cut off by the read time-out, which ends
    // after the deadline: that body is late too, not broken.
    const bool late = collector.verdict() == BodyCollector::Verdict::Late ||
                      (!whole && std::chrono::steady_clock::now() >= deadline);
    if (late) {
      // Given up without an answer from the service: the library's own
      // status for the broken read goes out, and the client is told to
      // close the connection.
      if (res.status == -1) res.status = 408;
      close_after_reply(req, res);
      return;
    }
    if (whole) {
      in.body = std::move(collector.body());
    } else {
      in.body_state = BodyState::Failed;
      close_after_reply(req, res);
    }
    write_reply(req, res, queue.submit(std::move(in)));
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

std::expected<std::uint16_t, std::string> HttpServer::bind(const std::string& host, std::uint16_t port) {
  if (port == 0) {
    const int got = impl_->server.bind_to_any_port(host);
    if (got > 0 && got <= 65535) return static_cast<std::uint16_t>(got);
  } else if (impl_->server.bind_to_port(host, port)) {
    return port;
  }
  return std::unexpected(bind_error_text(host, port));
}

void HttpServer::set_gate(Gate gate) { impl_->queue.set_gate(std::move(gate)); }

void HttpServer::start() {
  if (impl_->listener.joinable()) return;
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->queue.mark_ended();
  });
}

HttpServer::Next HttpServer::wait_next(std::chrono::milliseconds timeout) { return impl_->queue.wait_next(timeout); }

std::vector<PendingRequest> HttpServer::take_waiting() { return impl_->queue.take_waiting(); }

}  // namespace korva
