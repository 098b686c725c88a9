/*
 * Runs a scripted server on one background thread that takes connections one after another. For
 * each, serve counts it, answer adds TLS if the script has it, and answer_on reads a request,
 * records it and plays the reply. The request list and connection count are shared with the test
 * under a mutex. An eventfd carries the stop signal and sits in each poll beside the socket, so
 * the destructor can wake the thread from a wait.
 */
#include "testing/raw_http_peer.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korva::testing {

RawHttpPeer::RawHttpPeer(PeerScript script) : RawHttpPeer(std::move(script), 0) {}

RawHttpPeer::RawHttpPeer(PeerScript script, std::uint16_t port) : script_(std::move(script)) {
  // Nothing reads this counter back, so after the destructor's one write it stays readable and
  // every later poll sees the stop too.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int family = script_.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier peer on the same port may still linger.
  const int one = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (script_.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    size = sizeof(sockaddr_in);
  }
  const socklen_t bound_size = size;
  // Any failure leaves port_ at 0 and starts no thread; the destructor still closes the
  // descriptors that were opened.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), bound_size) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = script_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The order matters: signal, join, then close. The thread polls both descriptors until it ends,
// and a number closed earlier could be reused for something else. A respond function that is still
// waiting holds up the join.
RawHttpPeer::~RawHttpPeer() {
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::vector<std::string> RawHttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawHttpPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void RawHttpPeer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted before anything is read, so connections() can exceed the number of recorded
      // requests, for instance after a failed handshake.
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    answer(fd);
    ::close(fd);
  }
}

// One accepted connection, plain or TLS; the peer reads and writes through
// it so the script behaves the same either way.
struct PeerConnection {
  int fd = -1;
  SSL* ssl = nullptr;

  // Bytes the library already took off the socket, decrypted or not, which
  // a poll on the socket would not see. With read-ahead a whole record can
  // wait there unprocessed, which SSL_pending does not count.
  bool pending() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }
  // Over TLS an orderly end and an error both give -1, while a plain socket gives 0 at its end.
  // Callers therefore treat anything not above zero as the end.
  ssize_t recv(char* buffer, std::size_t size) {
    if (ssl == nullptr) return ::recv(fd, buffer, size, 0);
    std::size_t got = 0;
    return SSL_read_ex(ssl, buffer, size, &got) == 1 ? static_cast<ssize_t>(got) : -1;
  }
  ssize_t send(std::string_view bytes) {
    if (ssl == nullptr) return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::size_t sent = 0;
    return SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent) == 1 ? static_cast<ssize_t>(sent) : -1;
  }
};

bool RawHttpPeer::client_gone_or_stopping(const PeerConnection& connection, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n <= 0) return false;
  if (fds[1].revents != 0) return true;
  char byte;
  // Peeking tells a closed or reset connection (0 or less) from one with bytes waiting, and takes
  // nothing off the socket. A poll that times out has already returned false above: the client
  // counts as still there.
  return ::recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void RawHttpPeer::answer(int fd) {
  PeerConnection connection{fd, nullptr};
  if (!script_.tls) {
    answer_on(connection);
    return;
  }
  // The handshake is bounded, so a client that never starts one cannot hold
  // the peer; writes may raise no signal.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  connection.ssl = SSL_new(script_.tls.get());
  if (connection.ssl == nullptr) return;
  // SSL_set_fd does not pass on ownership: SSL_free leaves the descriptor open, and serve closes
  // it.
  SSL_set_fd(connection.ssl, fd);
  if (SSL_accept(connection.ssl) == 1) answer_on(connection);
  // OpenSSL's error queue belongs to the thread, so leftovers would show up in the next
  // connection's calls.
  ERR_clear_error();
  // No SSL_shutdown: the connection ends without a close notification.
  SSL_free(connection.ssl);
}

void RawHttpPeer::answer_on(PeerConnection& connection) {
  // The request: the head up to the blank line, then the announced body.
  std::string request;
  char chunk[4096];
  // npos means the end of the head has not been seen yet; afterwards this is the full request
  // length in bytes.
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || request.size() < needed) {
    // Buffered TLS bytes must be read before polling, or the poll could wait for data that has
    // already arrived.
    if (!connection.pending()) {
      pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // Ten seconds of silence or a stop drops the exchange without recording it. A client that
      // closes early leaves the loop by the break below instead, and what it sent is recorded.
      if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
    }
    const ssize_t n = connection.recv(chunk, sizeof chunk);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    const std::size_t head_end = request.find("\r\n\r\n");
    if (needed == std::string::npos && head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = request.find("\r\nContent-Length: ");
      // 18 is the length of the search text, line break and space included. With the blank line at
      // 60 and a length of 5, needed is 60 + 4 + 5 = 69. Without the header the length stays 0 and
      // the request ends at the blank line.
      if (at != std::string::npos && at < head_end) length = std::strtoull(request.c_str() + at + 18, nullptr, 10);
      needed = head_end + 4 + length;
    }
  }
  {
    // Recorded before any reply byte goes out, so a test that holds the reply finds its request in
    // the list. The lock is released before respond runs, which leaves respond free to call
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (script_.respond) {
    const std::string reply = script_.respond(request);
    std::string_view bytes = reply;
    while (!bytes.empty()) {
      const ssize_t n = connection.send(bytes);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return;
  }
  if (script_.reset_before_reply) {
    // A zero linger turns the close that follows into a reset.
    linger reset{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  // With repeat, only a failed send or a pause that finds the client gone or the peer stopping
  // ends this loop, so the steps must hold some bytes or a pause.
  do {
    for (const PeerStep& step : script_.steps) {
      std::string_view bytes = step.bytes;
      while (!bytes.empty()) {
        const ssize_t n = connection.send(bytes);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      if (step.pause_after.count() > 0 && client_gone_or_stopping(connection, step.pause_after)) return;
    }
  } while (script_.repeat);
  if (script_.hold_open) {
    while (!client_gone_or_stopping(connection, std::chrono::milliseconds(1000))) {
    }
  }
}

}  // namespace korva::testing
