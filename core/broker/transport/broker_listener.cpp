#include "core/broker/transport/broker_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/foundation/ascii_text.hpp"
#include "core/net/body_reader.hpp"
#include "core/net/http_request_head.hpp"
#include "core/net/reply_head.hpp"
#include "core/platform/account_refusal.hpp"

namespace korva {
namespace {

bool set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// The TLS side of one accepted connection. The handshake happens on the
// first read. Every read is bounded by the read time-out and by what is left
// of the time the whole request may take.
class TlsServerStream final : public BrokerStream {
 public:
  // `armed` is the receive time-out the socket already holds (negative:
  // not known).
  TlsServerStream(int fd, SSL* ssl, const BrokerTimeouts& timeouts, std::chrono::milliseconds armed)
      : fd_(fd), ssl_(ssl), read_timeout_(timeouts.read),
        deadline_(std::chrono::steady_clock::now() + timeouts.whole_request), armed_(armed) {}

  std::optional<std::size_t> read(std::span<char> buffer) override {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The time-out is set again only when it changes: while more than the
    // read time-out is left of the request's time, every read takes the same.
    const std::chrono::milliseconds timeout = std::min(read_timeout_, left);
    if (timeout != armed_) armed_ = set_read_timeout(fd_, timeout) ? timeout : std::chrono::milliseconds(-1);
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
    const int code = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that broke the protocol gets no close notification either.
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) failed_ = true;
    return std::nullopt;
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        const int code = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) failed_ = true;
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

  bool failed() const { return failed_; }

 private:
  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  // The receive time-out this stream last set on the socket (negative: none
  // yet).
  std::chrono::milliseconds armed_{-1};
  bool failed_ = false;
};

// True for a head byte that starts a character the head may not hold: a
// control character other than TAB, DEL, or (as the two-byte UTF-8 form
// C2 80..C2 9F) one of U+0080 to U+009F. `text` is valid UTF-8, so C2 only
// ever starts a character there.
bool forbidden_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c != '\t';
  if (c == 0x7f) return true;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9f;
  }
  return false;
}

// The connections the listener has handed to threads, in the order they
// were accepted, and how far each has come. A connection closed to make
// room stays here, no longer counted, until its thread lets go of its
// socket: the socket is shut down, never closed, from the accepting thread,
// so its descriptor cannot be reused under the thread that serves it.
class ConnectionBook {
 public:
  enum class Stage { Handshake, Request, Served };

  // Takes a new connection, making room when a cap is full; none when
  // there is no room.
  std::optional<std::uint64_t> admit(int fd) {
    std::lock_guard lock(mutex_);
    if (handshakes_ >= kBrokerMaxHandshakes) (void)evict_oldest(Stage::Handshake);
    if (live_ >= kBrokerMaxConnections && !evict_oldest(Stage::Handshake) && !evict_oldest(Stage::Request)) {
      return std::nullopt;
    }
    const std::uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, Stage::Handshake, false});
    ++live_;
    ++handshakes_;
    return id;
  }

  // Moves the connection on; false when it was closed to make room.
  bool advance(std::uint64_t id, Stage stage) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.leaving) return false;
    if (found->second.stage == Stage::Handshake) --handshakes_;
    found->second.stage = stage;
    return true;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    if (!found->second.leaving) {
      --live_;
      if (found->second.stage == Stage::Handshake) --handshakes_;
    }
    entries_.erase(found);
  }

 private:
  struct Entry {
    int fd;
    Stage stage;
    bool leaving;
  };

  bool evict_oldest(Stage stage) {
    for (auto& [id, entry] : entries_) {
      if (entry.leaving || entry.stage != stage) continue;
      // Its thread's next read or write fails, and it ends.
      ::shutdown(entry.fd, SHUT_RDWR);
      entry.leaving = true;
      --live_;
      if (stage == Stage::Handshake) --handshakes_;
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  std::size_t live_ = 0;
  std::size_t handshakes_ = 0;
};

// One connection's place in the book.
class BookedConnection final : public BrokerConnectionWatch {
 public:
  BookedConnection(std::shared_ptr<ConnectionBook> book, std::uint64_t id) : book_(std::move(book)), id_(id) {}
  void handshake_done() override { (void)book_->advance(id_, ConnectionBook::Stage::Request); }
  bool request_read() override { return book_->advance(id_, ConnectionBook::Stage::Served); }
  void closing() override { book_->remove(id_); }

 private:
  std::shared_ptr<ConnectionBook> book_;
  std::uint64_t id_;
};

struct ConnectionJob {
  UniqueFd socket;
  std::shared_ptr<BrokerState> state;
  BrokerTlsConfig tls;
  BrokerRequestHandler handler;
  BrokerTimeouts timeouts;
  std::unique_ptr<BookedConnection> booked;
};

void* run_connection(void* argument) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(argument));
  serve_broker_connection(std::move(job->socket), job->state, job->tls, job->handler, job->timeouts,
                          job->booked.get());
  return nullptr;
}

// Starts a detached thread with the broker's connection stack; false when
// it cannot be started (the job is then dropped, closing its socket).
bool start_connection_thread(std::unique_ptr<ConnectionJob> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, kBrokerConnectionStack) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_create(&thread, &attr, run_connection, job.get()) == 0;
    if (started) (void)job.release();
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

std::expected<BrokerRequest, BrokerRefusal> read_broker_request(BrokerStream& stream) {
  const auto fail = [](std::optional<std::uint16_t> status = std::nullopt, bool forbidden = false) {
    return std::unexpected(BrokerRefusal{status, forbidden});
  };
  char piece[kBrokerReadPiece];

  // 1. The head, up to its end.
  std::string buffer;
  std::optional<std::size_t> head_end;
  for (;;) {
    const auto got = stream.read(piece);
    if (!got || *got == 0) return fail();
    buffer.append(piece, *got);
    head_end = find_head_end(buffer);
    if (head_end) break;
    if (const std::optional<int> status = unfinished_head_refusal(buffer)) {
      return fail(static_cast<std::uint16_t>(*status));
    }
  }
  const std::string_view head_bytes = std::string_view(buffer).substr(0, *head_end);

  // 2. Characters the head may not hold, a bare line feed among them.
  // Bytes that are not UTF-8 count as U+FFFD, which is allowed.
  const std::string text = utf8_lossy(head_bytes);
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t cut = rest.find("\r\n");
    const std::string_view line = rest.substr(0, cut);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (forbidden_at(line, i)) return fail(400, true);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }

  // 3. The request line and the headers, by the service's rules.
  auto head = parse_request_head(head_bytes);
  if (!head) return fail(static_cast<std::uint16_t>(head.error().status));
  BrokerRequest request;
  request.method = std::move(head->method);
  request.target = std::move(head->target);
  request.headers.reserve(head->headers.size());
  for (auto& [name, value] : head->headers) request.headers.emplace_back(ascii_lower(name), std::move(value));

  // 4. The body, stated or chunked.
  BodyReader body(*head, kBrokerMaxBody);
  if (head->expects_continue && body.state() == BodyReader::State::NeedMore &&
      !stream.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
    return fail();
  }
  std::string rest = buffer.substr(*head_end);
  buffer = std::string();
  for (;;) {
    switch (body.feed(rest)) {
      case BodyReader::State::Done:
        request.body = std::move(body.body());
        return request;
      case BodyReader::State::Failed:
      case BodyReader::State::TooLarge:
        return fail(400);
      case BodyReader::State::NeedMore:
        break;
    }
    const auto got = stream.read(piece);
    if (!got || *got == 0) return fail();
    rest.append(piece, *got);
  }
}

void write_broker_reply(BrokerStream& stream, int status, const Json& value) {
  const std::string body = json_compact(value);
  std::string out;
  out.reserve(96 + body.size());
  append_reply_head(out, ReplyHead{.status = status, .reason = "X", .content_length = body.size(), .json = true});
  out += body;
  (void)stream.write_all(out);
}

Json unreadable_request_reply_body() { return Json(Json::Object{{"error", Json("korva_bad_request")}}); }

Json bad_head_reply_body() {
  return Json(Json::Object{
      {"error", Json("korva_bad_request")},
      {"message",
       Json("Korva refused this request because its headers contain characters that are not allowed. Nothing was "
            "sent.")},
  });
}

void serve_broker_connection(UniqueFd socket, const std::shared_ptr<BrokerState>& state,
                             const BrokerTlsConfig& tls, const BrokerRequestHandler& handler,
                             const BrokerTimeouts& timeouts, BrokerConnectionWatch* watch) {
  // Told last, once everything else of the connection is gone but its
  // socket.
  struct Closing {
    BrokerConnectionWatch* watch;
    ~Closing() {
      if (watch != nullptr) watch->closing();
    }
  } closing{watch};
  // 1. The read time-out; the stream sets it again before a read whenever
  // the request's time left is shorter.
  const std::chrono::milliseconds armed =
      set_read_timeout(socket.get(), timeouts.read) ? timeouts.read : std::chrono::milliseconds(-1);
  // The handshake's session tickets and the reply are small writes that
  // must not wait for the agent's acknowledgement of the one before.
  const int on = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // 2. TLS on the shared configuration.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    ERR_clear_error();
    return;
  }
  SSL_set_accept_state(ssl.get());
  TlsServerStream stream(socket.get(), ssl.get(), timeouts, armed);
  if (watch != nullptr) {
    if (SSL_do_handshake(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    watch->handshake_done();
  }

  // 3 to 5. One request and its one reply.
  auto request = read_broker_request(stream);
  if (request && watch != nullptr && !watch->request_read()) {
    ERR_clear_error();
    return;
  }
  if (request) {
    handler(*state, *request, stream);
  } else if (request.error().status) {
    write_broker_reply(stream, *request.error().status,
                       request.error().forbidden_characters ? bad_head_reply_body() : unreadable_request_reply_body());
  }

  // 6. The close notification, unless the connection is already broken,
  // then the close (when `socket` goes).
  if (!stream.failed() && SSL_is_init_finished(ssl.get())) (void)SSL_shutdown(ssl.get());
  ERR_clear_error();
}

void broker_accept_loop(UniqueFd listener, std::shared_ptr<BrokerState> state, BrokerTlsConfig tls,
                        BrokerRequestHandler handler, BrokerTimeouts timeouts) {
  const auto book = std::make_shared<ConnectionBook>();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, accept fails again at once until
      // something is freed; a short pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    // The stand-in keys are no secret from other accounts; their
    // connections are closed before the handshake.
    if (close_if_other_account(fd, "broker", {}, &peer)) continue;
    // No room: the new connection is closed at once.
    const std::optional<std::uint64_t> id = book->admit(fd);
    if (!id) {
      ::close(fd);
      continue;
    }
    auto job = std::make_unique<ConnectionJob>(ConnectionJob{UniqueFd(fd), state, tls, handler, timeouts,
                                                             std::make_unique<BookedConnection>(book, *id)});
    if (!start_connection_thread(std::move(job))) book->remove(*id);
  }
}

}  // namespace korva
