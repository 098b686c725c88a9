/*
 * Stands between a client and a loopback service, passes the bytes on unchanged and notes each
 * connection's first request with the status of its reply. serve accepts clients and gives each
 * its own relay thread, which opens its own upstream connection. The relays write to one request
 * list under a mutex and signal a condition variable, which wait_for sleeps on. A single eventfd
 * stops every thread, and the destructor joins them before closing it.
 */
#include "testing/recording_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace korva::testing {
namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so this repeats until all of it is gone; false means
// the connection can no longer be used.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The request line and the token header of a request head.
ProxiedRequest read_head(const std::string& head) {
  ProxiedRequest r;
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // For "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
  // With fewer than two spaces, method and target are left unset.
  const std::size_t a = line.find(' ');
  const std::size_t b = line.find(' ', a + 1);
  if (a != std::string::npos && b != std::string::npos) {
    r.method = line.substr(0, a);
    r.target = line.substr(a + 1, b - a - 1);
  }
  std::size_t at = line_end;
  // at points to the line break before a header, so the header starts at at + 2. The caller cuts
  // off the blank line, so the last header has no break after it and runs to the end of the text.
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "x-korva-token") {
      std::string value = header.substr(colon + 1);
      // A value of nothing but spaces finds no other character, and the erase then empties it. If
      // the header is repeated, the last one wins.
      value.erase(0, value.find_first_not_of(' '));
      r.token = value;
    }
    at = next;
  }
  return r;
}

}  // namespace

RecordingProxy::RecordingProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one and getsockname reads it back.
  socklen_t size = sizeof address;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 64);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
  const std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  // serve is the only one that adds to relays_, so it must end before the list is walked. The stop
  // counter is never read back, so one write reaches serve and each relay.
  thread_.join();
  for (std::thread& t : relays_) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::vector<ProxiedRequest> RecordingProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Requests already recorded count too, and a later status gives match another look. match runs
// with the mutex held, so it must not call requests().
bool RecordingProxy::wait_for(const std::function<bool(const ProxiedRequest&)>& match,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(requests_.begin(), requests_.end(), match); });
}

void RecordingProxy::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    relays_.emplace_back([this, client] { relay(client); });
  }
}

// Copies bytes both ways until either side closes; the head of the first
// request is recorded once it is complete. The service closes after each
// reply, so one connection carries one request.
void RecordingProxy::relay(int client) {
  // If the service cannot be reached, the loop is skipped and the client is closed with nothing
  // recorded.
  const int upstream = connect_loopback(upstream_);
  std::string head;
  bool recorded = false;
  // An index, not a pointer: other relays append to the vector, which may move its elements.
  std::size_t index = 0;
  std::string reply_head;
  bool status_read = false;
  char buffer[16384];
  while (upstream >= 0) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!recorded) {
        // The blank line may be split between two reads, so the head is gathered until it is
        // found. It is recorded before these bytes are forwarded, so a request is in the list
        // before the service has its whole head.
        head.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
          recorded = true;
          std::lock_guard lock(mutex_);
          index = requests_.size();
          requests_.push_back(read_head(head.substr(0, end)));
          changed_.notify_all();
        }
      }
      if (!send_all(upstream, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // The status line "HTTP/1.1 200 OK": its three digits after the first
      // space are recorded with the request they answer.
      if (recorded && !status_read) {
        reply_head.append(buffer, static_cast<std::size_t>(n));
        const std::size_t line_end = reply_head.find("\r\n");
        if (line_end != std::string::npos) {
          // Set even if the line proves malformed, so later reply bytes are not searched again.
          status_read = true;
          const std::size_t space = reply_head.find(' ');
          // In "HTTP/1.1 200 OK" the space is at 8 and the line ends at 15; 8 + 4 fits, and the
          // code is the 3 characters from 9.
          if (space != std::string::npos && space + 4 <= line_end) {
            const std::string code = reply_head.substr(space + 1, 3);
            // Without the digit check stoi could throw, and an exception leaving a thread ends the
            // program.
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
              std::lock_guard lock(mutex_);
              requests_[index].status = std::stoi(code);
              changed_.notify_all();
            }
          }
        }
      }
      if (!send_all(client, buffer, static_cast<std::size_t>(n))) break;
    }
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace korva::testing
