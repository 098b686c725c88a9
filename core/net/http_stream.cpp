#include "core/net/http_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/foundation/openssl_error.hpp"
#include "core/foundation/pem.hpp"

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// "60 s" for whole seconds, else "250 ms", as the failure text names it.
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// One TCP connection attempt that gives up after `timeout`. The socket is
// blocking again when it is handed back.
std::expected<UniqueFd, std::string> connect_one(const SocketAddress& address, milliseconds timeout) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(system_text(errno));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p = {fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_text(errno));
      if (n == 0) return std::unexpected(system_text(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return std::unexpected(system_text(errno));
    if (err != 0) return std::unexpected(system_text(err));
  }
  // A TLS client writes the end of its handshake and then the request as
  // two small writes. With Nagle's rule the request would wait until the
  // peer acknowledged the first, which takes the peer's own handshake work
  // (or its delayed acknowledgement); nothing gains from holding it back.
  const int on = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
  return fd;
}

bool set_timeout(int fd, int option, milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The trust roots: the built-in bundle, then every certificate section of
// the extra CA text in order.
std::expected<std::unique_ptr<X509_STORE, StoreFree>, std::string> trust_roots(
    const std::filesystem::path& roots_file, const std::optional<std::string>& extra_ca) {
  ERR_clear_error();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return std::unexpected("tls: " + openssl_error_text("out of memory"));
  if (X509_STORE_load_file(store.get(), roots_file.c_str()) != 1) {
    return std::unexpected("tls: " + openssl_error_text("the built-in roots could not be loaded"));
  }
  if (!extra_ca) return store;
  auto sections = read_pem_sections(*extra_ca);
  if (!sections) return std::unexpected("CA file: " + sections.error());
  for (const PemSection& section : *sections) {
    if (section.label != "CERTIFICATE") continue;
    const unsigned char* at = section.der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, static_cast<long>(section.der.size())));
    if (!cert || at != section.der.data() + section.der.size()) {
      return std::unexpected("CA file: " + openssl_error_text("the certificate does not read"));
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return std::unexpected("CA file: " + openssl_error_text("the certificate was refused"));
    }
  }
  return store;
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

}  // namespace

// The TLS client of one set of trust roots. Making the library's context
// costs more than a whole call to a service on the same machine, so it is
// made once and shared (connections only read it). It also keeps the
// sessions that servers hand out, so that the next connection to the same
// server resumes one instead of running the full handshake again.
//
// A session is kept under the exact host text and port it was made for,
// and only within this trust set-up: it was verified for that name or
// address against these roots, so resuming it checks nothing less. Each
// session is used for one connection only, and expired ones are dropped.
class ClientTls {
 public:
  explicit ClientTls(std::unique_ptr<SSL_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}

  SSL_CTX* ctx() const { return ctx_.get(); }

  Session take(const std::string& server) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(server);
    if (found == sessions_.end()) return nullptr;
    auto& kept = found->second;
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    while (!kept.empty()) {
      Session session = std::move(kept.back());
      kept.pop_back();
      const std::int64_t expires = static_cast<std::int64_t>(SSL_SESSION_get_time(session.get())) +
                                   static_cast<std::int64_t>(SSL_SESSION_get_timeout(session.get()));
      if (now < expires) return session;
    }
    sessions_.erase(found);
    return nullptr;
  }

  void keep(const std::string& server, Session session) {
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(server) && sessions_.size() >= kMaxServers) sessions_.clear();
    auto& kept = sessions_[server];
    kept.push_back(std::move(session));
    if (kept.size() > kMaxPerServer) kept.pop_front();
  }

 private:
  static constexpr std::size_t kMaxServers = 64;
  static constexpr std::size_t kMaxPerServer = 4;

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Session>> sessions_;
};

// What a TLS connection needs to hand a new session back to its client:
// the library calls back with the connection only.
struct ResumeSlot {
  std::shared_ptr<ClientTls> tls;
  std::string server;
};

namespace {

int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<ResumeSlot*>(SSL_get_app_data(ssl));
  if (slot == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  slot->tls->keep(slot->server, Session(session));
  // The reference the library handed over is now kept.
  return 1;
}

std::expected<std::shared_ptr<ClientTls>, std::string> new_client_tls(
    std::unique_ptr<X509_STORE, StoreFree> roots) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected("tls: " + openssl_error_text("the TLS client could not be made"));
  SSL_CTX_set_cert_store(ctx.get(), roots.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected("tls: " + openssl_error_text("the TLS versions could not be set"));
  }
  // Sessions are kept by ClientTls, under the server they were made for;
  // the library's own client store is not used.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), keep_new_session);
  // Without read-ahead the library reads every record with two system
  // calls, its five-byte header and then its body. The socket carries
  // nothing but this one TLS stream, so it may read whatever has arrived.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  return std::make_shared<ClientTls>(std::move(ctx));
}

// The TLS client for the roots file and the extra CA text. Reading the
// built-in bundle takes tens of milliseconds, so the clients last made are
// kept, one per roots file and extra CA text. One is made again when the
// roots file's size or time of change differ, so a renewed bundle is still
// taken up (and the sessions verified under the old roots are dropped).
std::expected<std::shared_ptr<ClientTls>, std::string> shared_client_tls(
    const std::filesystem::path& roots_file, const std::optional<std::string>& extra_ca) {
  struct Kept {
    std::filesystem::path file;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type changed;
    std::optional<std::string> extra;
    std::shared_ptr<ClientTls> tls;
  };
  // The broker, the relay link and the team hub each trust their own set.
  constexpr std::size_t kMaxKept = 4;
  static std::mutex mutex;
  // Never freed: contexts freed after the library's own clean-up at exit
  // would touch what it already let go.
  static std::vector<Kept>& kept = *new std::vector<Kept>();
  std::error_code size_error;
  std::error_code time_error;
  const std::uintmax_t size = std::filesystem::file_size(roots_file, size_error);
  const std::filesystem::file_time_type changed = std::filesystem::last_write_time(roots_file, time_error);
  const bool known = !size_error && !time_error;
  std::lock_guard lock(mutex);
  const auto same_source = [&](const Kept& k) { return k.file == roots_file && k.extra == extra_ca; };
  const auto found = std::find_if(kept.begin(), kept.end(), same_source);
  if (known && found != kept.end() && found->size == size && found->changed == changed) return found->tls;
  if (found != kept.end()) kept.erase(found);

  auto roots = trust_roots(roots_file, extra_ca);
  if (!roots) return std::unexpected(roots.error());
  auto tls = new_client_tls(std::move(*roots));
  if (!tls || !known) return tls;
  if (kept.size() >= kMaxKept) kept.erase(kept.begin());
  kept.push_back(Kept{roots_file, size, changed, extra_ca, *tls});
  return tls;
}

// Frees a connection's TLS state. The library drops the session of a
// connection freed before it was closed on both sides, so that a
// connection cut short is never resumed. One that the server ended with its
// close notification ended well; it is marked closed from this side too,
// without writing to a socket the server has left, and its session stays
// good for resuming.
void free_tls(SSL* ssl) {
  if (ssl == nullptr) return;
  if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  SSL_free(ssl);
}

// The text of a failed TLS operation: the library's reason, with the
// certificate check's own words when that is what failed.
std::string tls_failure_text(SSL* ssl, int code, int saved_errno) {
  switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A socket time-out surfaces as "try again".
      ERR_clear_error();
      return system_text(EAGAIN);
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        return saved_errno != 0 ? system_text(saved_errno) : "unexpected eof while reading";
      }
      break;
    default:
      break;
  }
  std::string text = openssl_error_text("TLS failure");
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? system_text(errno) : std::string(::gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

bool is_valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A last label of digits only reads as an address, not as a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HttpStream::HttpStream(UniqueFd fd, const OutboundOptions& options, Clock::time_point deadline)
    : fd_(std::move(fd)),
      read_timeout_(options.read_timeout),
      write_timeout_(options.write_timeout),
      total_time_(options.total_time),
      max_reply_bytes_(options.max_reply_bytes),
      deadline_(deadline) {}

HttpStream::HttpStream(HttpStream&& other) noexcept
    : fd_(std::move(other.fd_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      resume_(std::move(other.resume_)),
      read_timeout_(other.read_timeout_),
      write_timeout_(other.write_timeout_),
      total_time_(other.total_time_),
      max_reply_bytes_(other.max_reply_bytes_),
      deadline_(other.deadline_),
      receive_armed_(other.receive_armed_),
      send_armed_(other.send_armed_) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    free_tls(ssl_);
    fd_ = std::move(other.fd_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    resume_ = std::move(other.resume_);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    total_time_ = other.total_time_;
    max_reply_bytes_ = other.max_reply_bytes_;
    deadline_ = other.deadline_;
    receive_armed_ = other.receive_armed_;
    send_armed_ = other.send_armed_;
  }
  return *this;
}

HttpStream::~HttpStream() { free_tls(ssl_); }

bool HttpStream::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

bool HttpStream::past_deadline() const { return Clock::now() >= deadline_; }

bool HttpStream::arm(int option, milliseconds timeout) {
  const milliseconds left = left_until(deadline_);
  if (left.count() <= 0) return false;
  set_socket_timeout(option, std::min(timeout, left));
  return true;
}

void HttpStream::set_socket_timeout(int option, milliseconds timeout) {
  milliseconds& armed = option == SO_RCVTIMEO ? receive_armed_ : send_armed_;
  if (armed == timeout) return;
  // A failure to set the time-out is ignored: the socket keeps the last one,
  // and the next operation tries again.
  armed = set_timeout(fd_.get(), option, timeout) ? timeout : milliseconds(-1);
}

std::expected<void, std::string> HttpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A TLS write may also read (the handshake), so both time-outs are set.
    if (!arm(SO_SNDTIMEO, write_timeout_) || !arm(SO_RCVTIMEO, read_timeout_)) {
      return std::unexpected(system_text(ETIMEDOUT));
    }
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        const int saved = errno;
        return std::unexpected(tls_failure_text(ssl_, SSL_get_error(ssl_, 0), saved));
      }
      bytes.remove_prefix(written);
      continue;
    }
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, StreamReadError> HttpStream::read(std::span<char> buffer) {
  for (;;) {
    if (!arm(SO_RCVTIMEO, read_timeout_) || !arm(SO_SNDTIMEO, write_timeout_)) {
      return std::unexpected(StreamReadError{system_text(ETIMEDOUT), false, true});
    }
    const bool wait_ends_with_call = left_until(deadline_) <= read_timeout_;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
      const int saved = errno;
      const int code = SSL_get_error(ssl_, 0);
      if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      const unsigned long first = ERR_peek_error();
      const bool eof = (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                       (code == SSL_ERROR_SYSCALL && first == 0 && saved == 0);
      const bool waited_out = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
      return std::unexpected(
          StreamReadError{tls_failure_text(ssl_, code, saved), eof, waited_out && wait_ends_with_call});
    }
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    const bool waited_out = errno == EAGAIN || errno == EWOULDBLOCK;
    return std::unexpected(StreamReadError{system_text(errno), false, waited_out && wait_ends_with_call});
  }
}

std::expected<HttpStream, std::string> connect_http_stream(const RelayAddress& address,
                                                           const std::optional<std::string>& extra_ca, bool allow_plain,
                                                           const OutboundOptions& options) {
  if (auto plain = check_plain_relay(address, allow_plain); !plain) return std::unexpected(plain.error());
  const Clock::time_point deadline = Clock::now() + options.total_time;
  std::string last_error = "address: none";

  auto resolved =
      options.resolve ? options.resolve(address.host, address.port) : system_resolve(address.host, address.port);
  if (!resolved) return std::unexpected("address: " + resolved.error());
  std::optional<UniqueFd> connected;
  for (const SocketAddress& candidate : *resolved) {
    const milliseconds left = left_until(deadline);
    if (left.count() <= 0) break;
    auto fd = connect_one(candidate, std::min(options.connect_timeout, left));
    if (fd) {
      connected = std::move(*fd);
      break;
    }
    last_error = "connect: " + fd.error();
  }
  if (!connected) return std::unexpected(last_error);

  const int fd = connected->get();
  HttpStream stream(std::move(*connected), options, deadline);
  stream.set_socket_timeout(SO_RCVTIMEO, options.read_timeout);
  stream.set_socket_timeout(SO_SNDTIMEO, options.write_timeout);
  if (!address.tls) return stream;

  // The name the certificate must carry: a DNS name (also sent as the
  // server name indication), else an IP address.
  const bool dns = is_valid_dns_name(address.host);
  in6_addr any{};
  const bool ip = !dns && (::inet_pton(AF_INET, address.host.c_str(), &any) == 1 ||
                           ::inet_pton(AF_INET6, address.host.c_str(), &any) == 1);
  if (!dns && !ip) return std::unexpected(std::string("name: invalid dns name"));

  auto tls = shared_client_tls(options.roots_file, extra_ca);
  if (!tls) return std::unexpected(tls.error());

  ERR_clear_error();
  SSL* ssl = SSL_new((*tls)->ctx());
  if (ssl == nullptr) return std::unexpected("tls: " + openssl_error_text("the TLS client could not be made"));
  stream.ssl_ = ssl;
  stream.resume_ = std::make_unique<ResumeSlot>(ResumeSlot{*tls, address.host + ":" + std::to_string(address.port)});
  SSL_set_app_data(ssl, stream.resume_.get());
  bool named = false;
  if (dns) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl, address.host.c_str()) == 1 && SSL_set1_host(ssl, address.host.c_str()) == 1;
  } else {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) == 1;
  }
  if (!named || SSL_set_fd(ssl, fd) != 1) {
    return std::unexpected("tls: " + openssl_error_text("the TLS client could not be made"));
  }
  // A session this client kept for the same server, when there is one: the
  // server may take it up and skip the full handshake, or refuse it and run
  // the full one with its certificate check.
  if (Session session = (*tls)->take(stream.resume_->server)) (void)SSL_set_session(ssl, session.get());
  SSL_set_connect_state(ssl);
  return stream;
}

std::expected<std::string, std::string> read_all_stream(HttpStream& stream) {
  const std::string over = "read: reply over " + std::to_string(stream.max_reply_bytes()) + " bytes";
  const std::string late = "read: no complete reply within " + duration_text(stream.total_time());
  std::string out;
  char buffer[8192];
  for (;;) {
    if (stream.past_deadline()) return std::unexpected(late);
    auto n = stream.read(buffer);
    if (!n) {
      if (n.error().unexpected_eof && !out.empty()) return out;
      // A read that waited out the rest of the call's time is the call's
      // time-out, not the read's.
      if (stream.past_deadline() || n.error().out_of_time) return std::unexpected(late);
      return std::unexpected("read: " + n.error().text);
    }
    if (*n == 0) return out;
    if (out.size() + *n > stream.max_reply_bytes()) return std::unexpected(over);
    out.append(buffer, *n);
  }
}

}  // namespace korva
