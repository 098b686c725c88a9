#include "testing/raw_http_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korva::testing {

RawHttpPeer::RawHttpPeer(PeerScript script) : script_(std::move(script)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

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
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    answer(fd);
    ::close(fd);
  }
}

bool RawHttpPeer::client_gone_or_stopping(int fd, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n <= 0) return false;
  if (fds[1].revents != 0) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void RawHttpPeer::answer(int fd) {
  // The request: the head up to the blank line, then the announced body.
  std::string request;
  char chunk[4096];
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || request.size() < needed) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    const std::size_t head_end = request.find("\r\n\r\n");
    if (needed == std::string::npos && head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = request.find("\r\nContent-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoull(request.c_str() + at + 18, nullptr, 10);
      needed = head_end + 4 + length;
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  do {
    for (const PeerStep& step : script_.steps) {
      std::string_view bytes = step.bytes;
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      if (step.pause_after.count() > 0 && client_gone_or_stopping(fd, step.pause_after)) return;
    }
  } while (script_.repeat);
  if (script_.hold_open) {
    while (!client_gone_or_stopping(fd, std::chrono::milliseconds(1000))) {
    }
  }
}

}  // namespace korva::testing
