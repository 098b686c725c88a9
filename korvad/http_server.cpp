#include "korvad/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "korvad/body_reader.hpp"
#include "korvad/http_request_head.hpp"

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

// Threads that serve connections. Each open connection holds one while it
// lives, so there is room for kMaxBodyReaders slow bodies and still for the
// hooks, the desktop and the tray beside them; further connections wait in
// the listener's queue until a thread is free.
constexpr std::size_t kHttpThreads = 48;
// A connection with no request under way is closed after this long.
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr std::size_t kKeepAliveMaxRequests = 100;
// Reads wake up this often while they wait, so that a deadline is noticed
// without a timer of its own; a write that makes no progress this long ends
// the connection.
constexpr timeval kReadTick{1, 0};
constexpr timeval kWriteTimeout{5, 0};
// Bytes asked of the kernel in one read.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kLargestRead = 256 * 1024;
// After the service ends a connection while the client may still be
// sending, what still comes is read and thrown away for at most this long
// and this much, so that the reply is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = kMaxBodyBytes + kMaxHeadBytes;

// The hand-over between the connection threads and the main thread.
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

  // Set before the connection threads start, read by them afterwards.
  void set_gate(HttpServer::Gate gate) { gate_ = std::move(gate); }

 private:
  HttpServer::Gate gate_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<IncomingRequest, std::shared_ptr<PendingRequest::Slot>>> items_;
  bool ended_ = false;
  bool closed_ = false;
};

// The methods whose bodies are read.
bool reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool name_is(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool name_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                      [](char x, char y) { return ::tolower(x) < ::tolower(y); });
}

IncomingRequest incoming_from(RequestHead& head) {
  IncomingRequest in;
  in.method = std::move(head.method);
  in.target = std::move(head.target);
  for (auto& header : head.headers) {
    if (!name_is(header.first, "Accept-Encoding")) in.headers.push_back(std::move(header));
  }
  std::stable_sort(in.headers.begin(), in.headers.end(), name_less);
  return in;
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Sends every byte, or gives false when the connection is gone or the
// client stopped reading.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The reply as it goes on the wire: it always states its length, is never
// chunked or compressed, and names a content type only for JSON. A reply to
// HEAD carries the headers of the reply alone.
std::string reply_bytes(const std::string& method, const std::optional<WireReply>& reply, bool close) {
  const int status = reply ? reply->status : 503;
  const std::string_view body = reply ? std::string_view(reply->body) : std::string_view();
  const bool head_only = method == "HEAD";
  std::string out;
  out.reserve(160 + (head_only ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += status_reason(status);
  out += "\r\n";
  if (head_only) out += "Accept-Ranges: bytes\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (reply && reply->json_content_type) out += "Content-Type: application/json\r\n";
  if (!close) {
    out += "Keep-Alive: timeout=" + std::to_string(kKeepAliveIdle.count()) +
           ", max=" + std::to_string(kKeepAliveMaxRequests) + "\r\n";
  }
  out += "\r\n";
  if (!head_only) out += body;
  return out;
}

// A request the service does not serve: the status alone, and the
// connection closed, since where the next request would start is unsure.
bool send_refusal(int fd, int status) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += status_reason(status);
  out += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  return send_all(fd, out);
}

enum class ReadResult { Read, Closed, TimedOut };

// Reads what the client has sent, up to `want` bytes more (at least one
// chunk's worth), straight into the buffer: the read is simply attempted
// and waits in the kernel. Waits at most until the deadline.
ReadResult read_more(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                     std::size_t want = kReadChunk) {
  // Large bodies come in several reads: the buffer grows by a bounded step
  // each time, not by all that is still missing.
  want = std::clamp(want, kReadChunk, kLargestRead);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return ReadResult::TimedOut;
    const std::size_t had = buffer.size();
    buffer.resize(had + want);
    const ssize_t got = ::recv(fd, buffer.data() + had, want, 0);
    buffer.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) return ReadResult::Read;
    if (got == 0) return ReadResult::Closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return ReadResult::Closed;
  }
}

enum class BodyRead { Complete, Failed, Late, Gone };

// Reads the body the head announces from the connection, after what is
// already in `buffer`; leaves in `buffer` what follows it.
BodyRead read_body(int fd, const RequestHead& head, std::string& buffer, std::string& body,
                   std::chrono::steady_clock::time_point deadline) {
  auto more = [&](std::size_t want) {
    switch (read_more(fd, buffer, deadline, want)) {
      case ReadResult::Read: return std::optional<BodyRead>();
      case ReadResult::TimedOut: return std::optional<BodyRead>(BodyRead::Late);
      case ReadResult::Closed: break;
    }
    return std::optional<BodyRead>(BodyRead::Gone);
  };
  if (head.chunked) {
    ChunkedDecoder decoder(kMaxBodyBytes);
    for (;;) {
      switch (decoder.feed(buffer)) {
        case ChunkedDecoder::State::Done:
          body = std::move(decoder.body());
          return BodyRead::Complete;
        case ChunkedDecoder::State::Failed:
        case ChunkedDecoder::State::TooLarge:
          return BodyRead::Failed;
        case ChunkedDecoder::State::NeedMore:
          break;
      }
      if (auto ended = more(kReadChunk)) return *ended;
    }
  }
  const std::size_t length = static_cast<std::size_t>(head.content_length.value_or(0));
  while (buffer.size() < length) {
    if (auto ended = more(length - buffer.size())) return *ended;
  }
  if (buffer.size() == length) {
    body.swap(buffer);
    buffer.clear();
  } else {
    body.assign(buffer, 0, length);
    buffer.erase(0, length);
  }
  return BodyRead::Complete;
}

// Ends the sending side and reads what the client still sends, so that
// closing with unread bytes does not reset the connection before the client
// has read the reply (a reset makes its kernel drop that reply).
void lingering_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char sink[16 * 1024];
  std::size_t discarded = 0;
  while (discarded <= kLingerBytes && std::chrono::steady_clock::now() < deadline) {
    const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got > 0) {
      discarded += static_cast<std::size_t>(got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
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

void set_listener_options(int sock, int family) {
  // No SO_REUSEPORT: a second listener must not share our port and take
  // some of our connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) {
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // Set once here: Linux hands them on to every accepted connection, which
  // spares two system calls per connection. The read time-out is set on
  // each connection instead, since on the listener it would also make
  // accept() give up.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &kWriteTimeout, sizeof kWriteTimeout);
}

}  // namespace

struct HttpServer::Impl {
  RequestQueue queue;
  ReaderSlots readers;
  int listener = -1;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> accepting{0};
  std::mutex open_mutex;
  std::set<int> open;
  bool stopping = false;

  ~Impl() {
    queue.close();
    {
      std::lock_guard lock(open_mutex);
      stopping = true;
      // Wakes the threads blocked in accept and in reads.
      if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads) t.join();
    if (listener >= 0) ::close(listener);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN || err == EWOULDBLOCK) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: try again shortly rather
          // than stop serving.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        break;
      }
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTick, sizeof kReadTick);
      {
        std::lock_guard lock(open_mutex);
        if (stopping) {
          ::close(fd);
          break;
        }
        open.insert(fd);
      }
      if (serve_connection(fd)) lingering_close(fd);
      {
        std::lock_guard lock(open_mutex);
        open.erase(fd);
      }
      ::close(fd);
    }
    if (accepting.fetch_sub(1) == 1) queue.mark_ended();
  }

  // Serves the requests of one connection, one after another, until the
  // client closes it or a request leaves it unusable. True when the service
  // ends it while bytes the client sent may still be unread.
  bool serve_connection(int fd) {
    std::string buffer;
    for (std::size_t served = 1; served <= kKeepAliveMaxRequests; ++served) {
      // The next request must begin while the connection is idle, and its
      // head must then be whole within the body deadline.
      auto deadline = std::chrono::steady_clock::now() + kKeepAliveIdle;
      bool begun = !buffer.empty();
      if (begun) deadline = std::chrono::steady_clock::now() + kBodyDeadline;
      std::optional<std::size_t> head_end;
      while (!(head_end = find_head_end(buffer))) {
        if (buffer.size() > kMaxRequestLineBytes + 1 && buffer.find('\n') == std::string::npos) {
          (void)send_refusal(fd, 414);
          return true;
        }
        if (buffer.size() > kMaxHeadBytes) {
          (void)send_refusal(fd, 431);
          return true;
        }
        if (read_more(fd, buffer, deadline) != ReadResult::Read) return false;
        if (!begun) {
          begun = true;
          deadline = std::chrono::steady_clock::now() + kBodyDeadline;
        }
      }
      auto head = parse_request_head(std::string_view(buffer).substr(0, *head_end));
      buffer.erase(0, *head_end);
      if (!head) {
        (void)send_refusal(fd, head.error().status);
        return true;
      }
      const bool asked_to_close = head->close;
      bool close = asked_to_close || served == kKeepAliveMaxRequests;
      if (head->expects_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      bool linger = false;
      if (!serve_request(fd, *head, buffer, close, linger)) return linger;
      if (close) return linger || !buffer.empty();
    }
    return !buffer.empty();
  }

  // Reads the body of one request, hands it to the main thread and writes
  // its answer. False when the connection cannot be used further; `linger`
  // is set when the service ends it with the request's bytes perhaps unread.
  bool serve_request(int fd, RequestHead& head, std::string& buffer, bool& close, bool& linger) {
    const std::string method = head.method;
    auto answer = [&](IncomingRequest in) {
      const std::optional<WireReply> reply = queue.submit(std::move(in));
      // An unanswered request leaves the connection in doubt.
      if (!reply) close = linger = true;
      return send_all(fd, reply_bytes(method, reply, close));
    };
    const bool stated_body = head.content_length_too_large || head.content_length.value_or(0) > 0 || head.chunked;
    if (!reads_body(method)) {
      // The body of a method that takes none is not read; the rest of it
      // would be taken for the next request, so the connection ends.
      if (stated_body) close = linger = true;
      return answer(incoming_from(head));
    }
    IncomingRequest in = incoming_from(head);
    if (head.content_length_too_large || head.content_length.value_or(0) > kMaxBodyBytes) {
      in.body_state = BodyState::Failed;
      close = linger = true;
      return answer(std::move(in));
    }
    const std::optional<std::uint64_t> stated = head.chunked ? std::nullopt : head.content_length;
    const bool counted = counts_as_reader(head.has_expect, stated);
    if (counted && !readers.try_acquire()) {
      in.body_state = BodyState::Busy;
      close = linger = true;
      return answer(std::move(in));
    }
    ReaderSlotGuard slot(counted ? &readers : nullptr);
    const BodyRead read =
        read_body(fd, head, buffer, in.body, std::chrono::steady_clock::now() + kBodyDeadline);
    slot.release();
    switch (read) {
      case BodyRead::Complete:
        break;
      case BodyRead::Failed:
        in.body.clear();
        in.body_state = BodyState::Failed;
        close = linger = true;
        break;
      case BodyRead::Late:
        // Given up without asking the service: the client is told it was
        // too slow, and the connection ends.
        (void)send_refusal(fd, 408);
        linger = true;
        return false;
      case BodyRead::Gone:
        return false;
    }
    return answer(std::move(in));
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

std::expected<std::uint16_t, std::string> HttpServer::bind(const std::string& host, std::uint16_t port) {
  if (impl_->listener >= 0) return std::unexpected(std::string("the server is bound already"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
  }
  std::string last = "no address to bind";
  int bound = -1;
  for (addrinfo* ai = found; ai != nullptr && bound < 0; ai = ai->ai_next) {
    const int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      last = os_error_text(errno);
      continue;
    }
    set_listener_options(sock, ai->ai_family);
    if (::bind(sock, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(sock, SOMAXCONN) != 0) {
      last = os_error_text(errno);
      ::close(sock);
      continue;
    }
    bound = sock;
  }
  ::freeaddrinfo(found);
  if (bound < 0) return std::unexpected(last);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    last = os_error_text(errno);
    ::close(bound);
    return std::unexpected(last);
  }
  const std::uint16_t got = address.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  impl_->listener = bound;
  return got;
}

void HttpServer::set_gate(Gate gate) { impl_->queue.set_gate(std::move(gate)); }

void HttpServer::start() {
  if (!impl_->threads.empty() || impl_->listener < 0) return;
  impl_->accepting = kHttpThreads;
  impl_->threads.reserve(kHttpThreads);
  for (std::size_t i = 0; i < kHttpThreads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->accept_loop(); });
  }
}

HttpServer::Next HttpServer::wait_next(std::chrono::milliseconds timeout) { return impl_->queue.wait_next(timeout); }

std::vector<PendingRequest> HttpServer::take_waiting() { return impl_->queue.take_waiting(); }

}  // namespace korva
