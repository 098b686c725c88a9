/*
 * Plays a second account on the machine: it opens sockets under another uid and runs a small
 * loopback listener that stores what it is sent. The constructor binds, learns the port and only
 * then starts a thread, which accepts one connection at a time and hands it to take. That thread
 * and the test share the received bytes under a mutex, and the stop flag and connection count as
 * atomics. finish joins the thread before it drains the backlog, so the two never accept at once.
 */
#include "testing/other_account.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korva::testing {

std::string other_account_skip_reason() {
  if (::geteuid() != 0) return "only root can make a socket of another account; run as root to test it";
  return {};
}

UniqueFd socket_of_account(uid_t uid, int family) {
  // setfsuid changes the calling thread alone.
  const uid_t before = static_cast<uid_t>(::setfsuid(uid));
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::setfsuid(before);
  return fd;
}

// Each early return leaves port_ at 0 and no thread running, so listening() is false and the
// destructor has nothing to join.
ForeignListener::ForeignListener(uid_t uid, std::uint16_t port, std::string reply)
    : listener_(socket_of_account(uid, AF_INET)), uid_(uid), reply_(std::move(reply)) {
  if (listener_.get() < 0) return;
  const int one = 1;
  (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  if (::listen(listener_.get(), 64) != 0) return;
  socklen_t size = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ForeignListener::~ForeignListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ForeignListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ForeignListener::finish() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_.get() >= 0) {
    (void)::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    // Non-blocking mode turns an empty queue into an error, which ends this loop instead of
    // leaving it waiting for another caller.
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() < 0) break;
      ++connections_;
      take(connection.get(), false);
    }
    listener_ = UniqueFd();
  }
  return received();
}

// Keeps what the connection sends: for a short while when `wait`, else
// what has already come. The answer goes out after the first bytes, as a
// listener that plays the service would send it.
void ForeignListener::take(int connection, bool wait) {
  bool answered = false;
  // With wait, 25 turns of at most 20 ms hold a silent connection for about half a second; without
  // it, each turn is one read of up to 4096 bytes.
  for (int turn = 0; turn < 25; ++turn) {
    if (wait && !stopping_) {
      pollfd c{connection, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
    }
    char chunk[4096];
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait && !stopping_) continue;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    if (!answered && !reply_.empty()) {
      (void)::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      answered = true;
    }
  }
}

void ForeignListener::serve() {
  // The connections are taken as the other account takes them.
  (void)::setfsuid(uid_);
  // The 20 ms poll limit bounds how long a stop goes unnoticed while nobody connects.
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    ++connections_;
    take(connection.get(), true);
  }
}

}  // namespace korva::testing
