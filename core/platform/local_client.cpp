/*
 * Carries out one request and reply with a listener on this machine, over a non-blocking socket.
 * local_call checks the address, connects, checks who owns the listener, sends the request and
 * collects the reply, in that order; the first failing step ends the call with its step and fault.
 * Waiting goes through wait_for, so one deadline covers the whole exchange however many pieces it
 * takes.
 */
#include "core/platform/local_client.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/platform/socket_owner.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<LocalCallError> fail(LocalStep step, LocalFault fault, int error = 0) {
  return std::unexpected(LocalCallError{step, fault, error});
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, which makes poll look once without waiting; a negative number
  // would make it wait without end. The upper limit keeps the value within int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for the socket with the smaller of the step's own bound and what is
// left of the whole exchange; the fault names which of the two ran out.
std::expected<void, LocalCallError> wait_for(int fd, short events, LocalStep step, std::chrono::milliseconds bound,
                                             Clock::time_point deadline) {
  for (;;) {
    const int left = milliseconds_until(deadline);
    // With a step bound of 2000 ms and 500 ms left, poll waits 500 and running out is a deadline
    // fault; with 5000 ms left it waits 2000 and the fault is step_bound. A tie counts as the
    // deadline.
    const bool deadline_bounds = left <= bound.count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, deadline_bounds ? left : static_cast<int>(bound.count()));
    // Errors and hang-ups also count as ready, even when not asked for; the caller's next socket
    // call brings out what happened.
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(step, LocalFault::system, errno);
    return fail(step, deadline_bounds ? LocalFault::deadline : LocalFault::step_bound);
  }
}

std::expected<void, LocalCallError> connect_to(int fd, const LocalEndpoint& endpoint, const LocalCallBounds& bounds) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) return {};
  // After EINTR the connection attempt goes on in the background, just as after EINPROGRESS, so
  // both wait for the outcome instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(LocalStep::connect, LocalFault::system, errno);
  if (auto ready = wait_for(fd, POLLOUT, LocalStep::connect, bounds.connect_bound, bounds.deadline); !ready) {
    return std::unexpected(ready.error());
  }
  int err = 0;
  socklen_t size = sizeof err;
  // Writable means only that the attempt has ended, not that it succeeded; SO_ERROR holds the
  // result, 0 for a connection made.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
    return fail(LocalStep::connect, LocalFault::system, errno);
  }
  if (err != 0) return fail(LocalStep::connect, LocalFault::system, err);
  return {};
}

std::expected<void, LocalCallError> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hangs up gives an error, not a SIGPIPE that
    // would end the calling program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: if 4 of 10 bytes went out, the next round sends the other
      // 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(LocalStep::send, LocalFault::system, errno);
    // No bound of its own: only the whole exchange limits a peer that does
    // not read.
    if (auto ready = wait_for(fd, POLLOUT, LocalStep::send, kNoStepBound, deadline); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

std::expected<std::string, LocalCallError> receive(int fd, const LocalCallBounds& bounds, const ReplyReader& reader) {
  std::string reply;
  char chunk[16384];
  for (;;) {
    if (reader) {
      // The reader sees the whole reply so far, not just the newest piece, and is asked once with
      // an empty text before anything has arrived. It must therefore cope with a partial reply.
      const ReplyProgress progress = reader(reply);
      if (progress == ReplyProgress::whole) return reply;
      if (progress == ReplyProgress::refused) return fail(LocalStep::receive, LocalFault::refused);
    }
    // The read bound starts again for each wait, so it limits the silence between pieces; the
    // deadline limits the total.
    if (auto ready = wait_for(fd, POLLIN, LocalStep::receive, bounds.read_bound, bounds.deadline); !ready) {
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      // With a reader, only its word makes a reply whole, so an end of stream before that is a
      // fault. Without one, the end of the stream is the end of the reply.
      if (reader) return fail(LocalStep::receive, LocalFault::closed_early);
      return reply;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(LocalStep::receive, LocalFault::system, errno);
    }
    // Compared before appending, so the reply never grows past the limit: with a limit of 100 and
    // 90 bytes held, 10 more fit and 11 fail. The min keeps the unsigned subtraction from
    // wrapping.
    if (static_cast<std::size_t>(n) > bounds.max_reply_bytes - std::min(reply.size(), bounds.max_reply_bytes)) {
      return fail(LocalStep::receive, LocalFault::too_large);
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

LocalEndpoint loopback_endpoint(std::uint16_t port) {
  LocalEndpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

bool is_loopback(const LocalEndpoint& endpoint) {
  if (endpoint.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    // The whole 127 block counts as loopback, not just the one address that loopback_endpoint
    // fills in.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (endpoint.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // A mapped IPv4 address sits in the last four bytes of the IPv6 one, so byte 12 is its first
    // number.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::expected<std::string, LocalCallError> local_call(const LocalEndpoint& endpoint, std::string request,
                                                      const LocalCallBounds& bounds, const ReplyReader& reader) {
  // The request is wiped on every way out, sent or not.
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{request};

  if (!is_loopback(endpoint)) return fail(LocalStep::open, LocalFault::not_loopback);
  UniqueFd socket(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(LocalStep::open, LocalFault::system, errno);
  if (auto connected = connect_to(socket.get(), endpoint, bounds); !connected) {
    return std::unexpected(connected.error());
  }
  // A port the service held is free once it ends, and any account may
  // listen on it then: the request, token and all, goes only to a socket of
  // this account.
  if (!is_own_account(listener_owner(socket.get(), &endpoint.address))) {
    return fail(LocalStep::connect, LocalFault::not_own);
  }
  if (auto sent = send_all(socket.get(), request, bounds.deadline); !sent) return std::unexpected(sent.error());
  std::fill(request.begin(), request.end(), '\0');
  return receive(socket.get(), bounds, reader);
}

}  // namespace korva
