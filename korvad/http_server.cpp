#include "korvad/http_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <unordered_map>

#include "core/foundation/ascii_text.hpp"
#include "core/net/body_reader.hpp"
#include "core/net/http_request_head.hpp"
#include "core/net/reply_head.hpp"
#include "core/platform/account_refusal.hpp"
#include "korvad/caller_shares.hpp"
#include "korvad/request_handover.hpp"

namespace korva {

using Clock = std::chrono::steady_clock;


ConnectionCaps connection_caps(std::uint64_t descriptors) {
  // Room is kept for the stores, the broker's connections and the
  // background links; half of what is left goes to the API's connections.
  constexpr std::uint64_t kKeptForTheRest = 256;
  const std::uint64_t spare = descriptors > kKeptForTheRest ? (descriptors - kKeptForTheRest) / 2 : 0;
  ConnectionCaps caps;
  caps.open = static_cast<std::size_t>(std::clamp<std::uint64_t>(spare, 32, kMaxOpenConnections));
  caps.unauthenticated = std::min(kMaxUnauthenticatedConnections, caps.open / 2);
  caps.per_caller = std::max<std::size_t>(4, caps.open / 8);
  return caps;
}

namespace {

// A connection with no request under way is closed after this long.
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr std::size_t kKeepAliveMaxRequests = 100;
// A reply that makes no progress this long ends the connection.
constexpr std::chrono::seconds kWriteTimeout{5};
// Bytes asked of the kernel in one read, and the most one connection reads
// before the others get their turn.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kLargestRead = 256 * 1024;
constexpr std::size_t kReadTurn = 1024 * 1024;
// After the service ends a connection while the client may still be
// sending, what still comes is read and thrown away for at most this long
// and this much, so that the reply is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = kMaxBodyBytes + kMaxHeadBytes;
// Connections accepted in one turn of the loop, so that a flood of them
// does not keep the loop from the connections it has.
constexpr int kAcceptTurn = 64;
// Out of memory for a new connection, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{10};
// The most threads that run the gate on finished requests.
constexpr std::size_t kMaxGateThreads = 16;


// The methods whose bodies are read.
bool reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool name_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  return ascii_iless(a.first, b.first);
}

IncomingRequest incoming_from(RequestHead& head) {
  IncomingRequest in;
  in.method = std::move(head.method);
  in.target = std::move(head.target);
  for (auto& header : head.headers) {
    if (!ascii_iequals(header.first, "Accept-Encoding")) in.headers.push_back(std::move(header));
  }
  std::stable_sort(in.headers.begin(), in.headers.end(), name_less);
  return in;
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The reply as it goes on the wire: it always states its length, is never
// chunked or compressed, and names a content type only for JSON. A reply to
// HEAD carries the headers of the reply alone.
std::string reply_bytes(const std::string& method, const std::optional<WireReply>& reply, bool close) {
  const std::string_view body = reply ? std::string_view(reply->body) : std::string_view();
  const bool head_only = method == "HEAD";
  ReplyHead head;
  head.status = reply ? reply->status : 503;
  head.content_length = body.size();
  head.json = reply && reply->json_content_type;
  head.accept_ranges = head_only;
  if (!close) head.keep_alive = KeepAlive{kKeepAliveIdle, kKeepAliveMaxRequests};
  std::string out;
  out.reserve(160 + (head_only ? 0 : body.size()));
  append_reply_head(out, head);
  if (!head_only) out += body;
  return out;
}

// A request the service does not serve: the status alone, and the
// connection closed, since where the next request would start is unsure.
std::string refusal_bytes(int status) {
  std::string out;
  append_reply_head(out, ReplyHead{.status = status});
  return out;
}

void set_listener_options(int sock, int family) {
  // No SO_REUSEPORT: a second listener must not share our port and take
  // some of our connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) {
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // Set once here: Linux hands it on to every accepted connection.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// What a connection is doing.
enum class Phase {
  Head,       // waiting for (the rest of) a request head
  Body,       // reading the body the head announced
  Serving,    // the request is with the service; nothing is read
  Writing,    // sending a reply or a refusal
  Lingering,  // sending side shut; what still comes is thrown away
};

// What happens once everything queued for the client has gone out.
enum class After { NextRequest, Close, Linger };

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  Phase phase = Phase::Head;
  bool authenticated = false;
  std::size_t caller = 0;  // who its last request said it was (caller_shares.hpp)
  std::uint32_t interest = 0;  // the events asked of epoll
  std::optional<Clock::time_point> deadline;

  std::string in;  // bytes read and not yet used
  std::string out;
  std::size_t out_sent = 0;
  After after = After::NextRequest;

  // The request under way.
  std::size_t served = 0;  // requests begun on this connection
  bool head_begun = false;
  std::string method;
  bool close = false;
  bool linger = false;
  IncomingRequest request;
  bool holds_reader = false;
  std::optional<BodyReader> body;

  std::size_t discarded = 0;  // while lingering
};

// Reserved epoll keys; connections are numbered after them.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

}  // namespace

struct HttpServer::Impl {
  RequestQueue queue;
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  ReaderSlots readers;
  HttpServer::Gate gate;
  ConnectionCaps caps;
  int listener = -1;
  int epoll = -1;
  // Held open so that, out of descriptors, a connection can still be taken
  // and closed rather than left to fill the kernel's queue.
  int spare = -1;
  std::thread loop;
  std::atomic<bool> stopping{false};

  // Requests waiting for the gate, and the threads that run it.
  std::mutex gate_mutex;
  std::condition_variable gate_ready;
  std::deque<std::pair<std::uint64_t, IncomingRequest>> gate_items;
  bool gate_stopping = false;
  std::vector<std::thread> gate_threads;

  // Owned by the loop thread alone.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  // Ids of the connections that have not shown a valid token yet; ids grow
  // with the time of acceptance, so the first is the oldest.
  std::set<std::uint64_t> unauthenticated;
  CallerShares shares{kMaxConnectionsPerCaller};
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::uint64_t next_id = 2;
  std::vector<char> scratch = std::vector<char>(kLargestRead);
  bool accepting = true;
  std::optional<Clock::time_point> accept_again;

  ~Impl() {
    stopping = true;
    queue.close();
    if (loop.joinable()) {
      replies->wake();
      loop.join();
    }
    {
      std::lock_guard lock(gate_mutex);
      gate_stopping = true;
      gate_items.clear();
    }
    gate_ready.notify_all();
    for (std::thread& t : gate_threads) t.join();
    replies->close();
    for (auto& [id, c] : connections) {
      if (c->holds_reader) readers.release();
      ::close(c->fd);
    }
    connections.clear();
    if (epoll >= 0) ::close(epoll);
    if (spare >= 0) ::close(spare);
    if (listener >= 0) ::close(listener);
  }

  // ----- the gate threads -----

  void gate_loop() {
    for (;;) {
      std::pair<std::uint64_t, IncomingRequest> item;
      {
        std::unique_lock lock(gate_mutex);
        gate_ready.wait(lock, [this] { return gate_stopping || !gate_items.empty(); });
        if (gate_stopping) return;
        item = std::move(gate_items.front());
        gate_items.pop_front();
      }
      gate(item.second);
      queue.submit(std::move(item.second), slot_for(item.first));
    }
  }

  std::shared_ptr<PendingRequest::Slot> slot_for(std::uint64_t id) {
    return std::make_shared<PendingRequest::Slot>(
        [sink = replies, id](std::optional<WireReply> reply) { sink->push(id, std::move(reply)); });
  }

  // A finished request leaves the loop here. The gate may block, so it runs
  // on a thread of its own, never on the loop's.
  void hand_over(Connection& c, IncomingRequest request) {
    c.caller = caller_of(request);
    c.phase = Phase::Serving;
    set_deadline(c, std::nullopt);
    update_interest(c);
    if (!gate) {
      queue.submit(std::move(request), slot_for(c.id));
      return;
    }
    {
      std::lock_guard lock(gate_mutex);
      gate_items.emplace_back(c.id, std::move(request));
    }
    gate_ready.notify_one();
  }

  // ----- the loop -----

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping) {
      int timeout = -1;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      if (!deadlines.empty()) next = deadlines.begin()->first;
      if (accept_again && (!next || *accept_again < *next)) next = accept_again;
      if (next) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
      }
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        // The loop cannot wait any more: nothing further will be served.
        queue.mark_ended();
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kListenerKey) {
          accept_some();
        } else if (key == kWakeKey) {
          deliver_replies();
        } else {
          on_event(key, events[i].events);
        }
      }
      expire(Clock::now());
      if (accept_again && Clock::now() >= *accept_again) {
        accept_again.reset();
        if (accepting) watch_listener(true);
      }
    }
  }

  void watch_listener(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    (void)::epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener, &ev);
  }

  void accept_some() {
    for (int i = 0; i < kAcceptTurn; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE) {
          // Out of descriptors: a connection nobody has vouched for makes
          // room; failing that, the new one is taken on the spare
          // descriptor and closed at once.
          if (evict_oldest_unauthenticated()) continue;
          if (spare >= 0) {
            ::close(spare);
            const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0) ::close(refused);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused >= 0) continue;
          }
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of memory or descriptors for now: accepting pauses briefly
          // rather than spin or stop serving.
          watch_listener(false);
          accept_again = Clock::now() + kAcceptPause;
          return;
        }
        // The listener itself failed: no connection will come any more.
        accepting = false;
        watch_listener(false);
        queue.mark_ended();
        return;
      }
      if (close_if_other_account(fd, "http", kOtherAccountRefusal, &peer)) continue;
      admit(fd);
    }
  }

  // Takes a new connection within the caps: when they are full, the oldest
  // connection that has not shown a valid token is closed to make room,
  // and when there is none the new connection is closed.
  void admit(int fd) {
    while (connections.size() >= caps.open || unauthenticated.size() >= caps.unauthenticated) {
      if (!evict_oldest_unauthenticated()) {
        ::close(fd);
        return;
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = next_id++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return;
    }
    c->interest = EPOLLIN;
    unauthenticated.insert(c->id);
    Connection& ref = *c;
    connections.emplace(c->id, std::move(c));
    begin_request(ref);
  }

  // A connection whose request is with the service is left alone: it is
  // closed when its reply comes, not before.
  bool evict_oldest_unauthenticated() {
    for (const std::uint64_t id : unauthenticated) {
      auto found = connections.find(id);
      if (found == connections.end() || found->second->phase == Phase::Serving) continue;
      end(*found->second);
      return true;
    }
    return false;
  }

  void set_deadline(Connection& c, std::optional<Clock::time_point> when) {
    if (c.deadline) deadlines.erase({*c.deadline, c.id});
    c.deadline = when;
    if (when) deadlines.insert({*when, c.id});
  }

  // Reading is wanted while a request or the client's last bytes are read.
  // While a request is with the service or its reply goes out, reading is
  // only given up once the client sends something (`pause_reading`): most
  // clients send nothing then, and the connection keeps its events as they
  // are rather than change them twice a request.
  void update_interest(Connection& c, bool pause_reading = false) {
    std::uint32_t want = 0;
    switch (c.phase) {
      case Phase::Head:
      case Phase::Body:
      case Phase::Lingering:
        want = EPOLLIN;
        break;
      case Phase::Serving:
      case Phase::Writing:
        want = pause_reading ? 0 : (c.interest & EPOLLIN);
        break;
    }
    if (c.out_sent < c.out.size()) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = want;
  }

  // Closes the connection and forgets it; a request of it still with the
  // service is answered into the void.
  void end(Connection& c) {
    shares.leave(c.id);
    const std::uint64_t id = c.id;
    set_deadline(c, std::nullopt);
    if (c.holds_reader) readers.release();
    unauthenticated.erase(id);
    (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    connections.erase(id);
  }

  void on_event(std::uint64_t id, std::uint32_t events) {
    auto found = connections.find(id);
    if (found == connections.end()) return;
    Connection& c = *found->second;
    if (c.phase == Phase::Serving && (events & (EPOLLERR | EPOLLHUP)) && c.out_sent >= c.out.size()) {
      // Gone while its request is with the service: nothing is waited for.
      end(c);
      return;
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c.out_sent < c.out.size()) {
      if (!flush(c)) return;
    }
    if (c.phase == Phase::Lingering) {
      drain(c);
      return;
    }
    if (c.phase == Phase::Head || c.phase == Phase::Body) {
      pump(c);
      return;
    }
    if (c.phase == Phase::Writing && (events & (EPOLLERR | EPOLLHUP)) && c.out_sent < c.out.size()) {
      end(c);
      return;
    }
    // Bytes (or the client's end) came while the request is with the
    // service or its reply goes out: they wait in the kernel until the
    // next request is read.
    if (events & EPOLLIN) update_interest(c, true);
  }

  // Sends what is queued for the client. False when the connection ended,
  // or when a reply went out whole and the connection moved on; true when
  // it stays where it was.
  bool flush(Connection& c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t sent = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (c.phase == Phase::Writing) set_deadline(c, Clock::now() + kWriteTimeout);
          update_interest(c);
          return true;
        }
        end(c);
        return false;
      }
      c.out_sent += static_cast<std::size_t>(sent);
      if (c.phase == Phase::Writing) set_deadline(c, Clock::now() + kWriteTimeout);
    }
    c.out.clear();
    c.out_sent = 0;
    if (c.phase != Phase::Writing) {
      update_interest(c);
      return true;
    }
    // The reply is out: the connection moves on, and the caller leaves it
    // alone, since it may have ended meanwhile.
    switch (c.after) {
      case After::Close:
        end(c);
        break;
      case After::Linger:
        start_lingering(c);
        break;
      case After::NextRequest:
        begin_request(c);
        break;
    }
    return false;
  }

  // Queues bytes for the client and tries to send them at once.
  bool send_out(Connection& c, std::string_view bytes) {
    c.out.append(bytes);
    return flush(c);
  }

  void write_then(Connection& c, std::string bytes, After after) {
    c.phase = Phase::Writing;
    c.after = after;
    set_deadline(c, Clock::now() + kWriteTimeout);
    c.out.append(bytes);
    (void)flush(c);
  }

  void refuse(Connection& c, int status) { write_then(c, refusal_bytes(status), After::Linger); }

  // Ends the sending side and reads what the client still sends, so that
  // closing with unread bytes does not reset the connection before the
  // client has read the reply (a reset makes its kernel drop that reply).
  void start_lingering(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Lingering;
    c.discarded = 0;
    set_deadline(c, Clock::now() + kLingerTime);
    update_interest(c);
    drain(c);
  }

  void drain(Connection& c) {
    char sink[16 * 1024];
    for (;;) {
      if (c.discarded > kLingerBytes) {
        end(c);
        return;
      }
      const ssize_t got = ::recv(c.fd, sink, sizeof sink, 0);
      if (got > 0) {
        c.discarded += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      end(c);
      return;
    }
  }

  // The next request on the connection: it must begin while the connection
  // is idle, and its head must then be whole within the body deadline.
  void begin_request(Connection& c) {
    if (c.served >= kKeepAliveMaxRequests) {
      // Not reached: the last reply closes the connection.
      end(c);
      return;
    }
    c.phase = Phase::Head;
    c.after = After::NextRequest;
    c.close = c.linger = false;
    c.method.clear();
    c.request = IncomingRequest{};
    c.body.reset();
    c.head_begun = !c.in.empty();
    set_deadline(c, Clock::now() + (c.head_begun ? std::chrono::seconds(kBodyDeadline) : kKeepAliveIdle));
    update_interest(c);
    if (c.head_begun) pump(c);
  }

  // Reads what the client sent and moves the request on with it, until the
  // connection needs bytes that have not come yet or leaves the reading
  // phases.
  void pump(Connection& c) {
    std::size_t this_turn = 0;
    const std::uint64_t id = c.id;
    for (;;) {
      if (!advance(c)) return;
      if (!connections.contains(id)) return;
      if (this_turn >= kReadTurn) return;  // the rest on the next turn
      std::size_t want = kReadChunk;
      if (c.phase == Phase::Body) want = c.body->still_missing(c.in.size());
      // Large bodies come in several reads: the buffer grows by a bounded
      // step each time, not by all that is still missing.
      want = std::clamp(want, kReadChunk, kLargestRead);
      // Read into the loop's own buffer: growing the connection's buffer
      // first would clear the whole step for every byte a slow client sends.
      const ssize_t got = ::recv(c.fd, scratch.data(), want, 0);
      if (got > 0) c.in.append(scratch.data(), static_cast<std::size_t>(got));
      if (got > 0) {
        this_turn += static_cast<std::size_t>(got);
        if (c.phase == Phase::Head && !c.head_begun) {
          c.head_begun = true;
          set_deadline(c, Clock::now() + kBodyDeadline);
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The client closed its side or the connection broke, while bytes
      // were still missing.
      end(c);
      return;
    }
  }

  // Uses what is buffered. True when the connection still reads and needs
  // more bytes; false when it left the reading phases or ended.
  bool advance(Connection& c) {
    for (;;) {
      if (c.phase == Phase::Head) {
        if (const std::optional<std::size_t> head_end = find_head_end(c.in)) {
          auto head = parse_request_head(std::string_view(c.in).substr(0, *head_end));
          c.in.erase(0, *head_end);
          if (!head) {
            refuse(c, head.error().status);
            return false;
          }
          if (!start_request(c, *head)) return false;
          continue;
        }
        if (const std::optional<int> status = unfinished_head_refusal(c.in)) {
          refuse(c, *status);
          return false;
        }
        return true;
      }
      if (c.phase != Phase::Body) return false;
      switch (c.body->feed(c.in)) {
        case BodyReader::State::NeedMore:
          return true;
        case BodyReader::State::Done:
          c.request.body = std::move(c.body->body());
          finish_body(c, true);
          return false;
        case BodyReader::State::Failed:
        case BodyReader::State::TooLarge:
          finish_body(c, false);
          return false;
      }
      return false;
    }
  }

  // A whole head has come. True when its body is to be read next; false
  // when the request went to the service, or the connection ended.
  bool start_request(Connection& c, RequestHead& head) {
    ++c.served;
    c.method = head.method;
    c.close = head.close || c.served == kKeepAliveMaxRequests;
    if (head.expects_continue && !send_out(c, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    const bool stated_body = head.content_length_too_large || head.content_length.value_or(0) > 0 || head.chunked;
    if (!reads_body(c.method)) {
      // The body of a method that takes none is not read; the rest of it
      // would be taken for the next request, so the connection ends.
      if (stated_body) c.close = c.linger = true;
      hand_over(c, incoming_from(head));
      return false;
    }
    c.request = incoming_from(head);
    if (head.content_length_too_large || head.content_length.value_or(0) > kMaxBodyBytes) {
      c.request.body_state = BodyState::Failed;
      c.close = c.linger = true;
      hand_over(c, std::move(c.request));
      return false;
    }
    const std::optional<std::uint64_t> stated = head.chunked ? std::nullopt : head.content_length;
    if (counts_as_reader(head.has_expect, stated)) {
      if (!readers.try_acquire()) {
        c.request.body_state = BodyState::Busy;
        c.close = c.linger = true;
        hand_over(c, std::move(c.request));
        return false;
      }
      c.holds_reader = true;
    }
    c.phase = Phase::Body;
    c.body.emplace(head, kMaxBodyBytes);
    set_deadline(c, Clock::now() + kBodyDeadline);
    return true;
  }

  void finish_body(Connection& c, bool whole) {
    if (c.holds_reader) {
      readers.release();
      c.holds_reader = false;
    }
    c.body.reset();
    if (!whole) {
      c.request.body.clear();
      c.request.body_state = BodyState::Failed;
      c.close = c.linger = true;
    }
    hand_over(c, std::move(c.request));
  }

  void deliver_replies() {
    for (auto& [id, reply] : replies->take()) {
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      if (c.phase != Phase::Serving) continue;
      // An unanswered request leaves the connection in doubt.
      if (!reply) c.close = c.linger = true;
      // The service answers 401 exactly when the token names no caller;
      // any other reply vouches for the connection from now on.
      if (reply && reply->status != 401 && !c.authenticated) {
        c.authenticated = true;
        unauthenticated.erase(c.id);
      }
      if (reply && reply->status != 401 && !shares.keep(c.id, c.caller)) c.close = true;
      const After after = !c.close ? After::NextRequest : (c.linger || !c.in.empty()) ? After::Linger : After::Close;
      write_then(c, reply_bytes(c.method, reply, c.close), after);
    }
  }

  void expire(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const std::uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      c.deadline.reset();
      if (c.phase == Phase::Body) {
        // Given up without asking the service: the client is told it was
        // too slow, and the connection ends.
        if (c.holds_reader) {
          readers.release();
          c.holds_reader = false;
        }
        refuse(c, 408);
      } else {
        end(c);
      }
    }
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
    const int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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

void HttpServer::set_gate(Gate gate) { impl_->gate = std::move(gate); }

void HttpServer::start() {
  Impl& impl = *impl_;
  if (impl.loop.joinable() || impl.listener < 0) return;
  rlimit limit{};
  const std::uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1u << 20;
  impl.caps = connection_caps(descriptors);
  impl.shares = CallerShares(impl.caps.per_caller);
  impl.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (impl.epoll < 0 || ::epoll_ctl(impl.epoll, EPOLL_CTL_ADD, impl.replies->wake_fd(), &wake) != 0) {
    impl.queue.mark_ended();
    return;
  }
  impl.watch_listener(true);
  if (impl.gate) {
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, kMaxGateThreads);
    impl.gate_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) impl.gate_threads.emplace_back([p = &impl] { p->gate_loop(); });
  }
  impl.loop = std::thread([p = &impl] { p->run(); });
}

HttpServer::Next HttpServer::wait_next(std::chrono::milliseconds timeout) { return impl_->queue.wait_next(timeout); }

std::vector<PendingRequest> HttpServer::take_waiting() { return impl_->queue.take_waiting(); }

}  // namespace korva
