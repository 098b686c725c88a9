#include "testing/connection_crowd.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace korva::testing {
namespace {

int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    const int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) continue;
    if (::connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = sock;
    } else {
      ::close(sock);
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The first bytes of a TLS record that carries a client hello, announcing
// more than is ever sent.
constexpr std::string_view kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

// A head that never ends: the request line, then one header whose value
// grows by a byte a tick.
constexpr std::string_view kTrickleStart = "GET /health HTTP/1.1\r\nX-Slow: ";

// Takes the whole replies at the front of `unread` away and counts them.
std::size_t take_replies(std::string& unread) {
  std::size_t count = 0;
  for (;;) {
    const std::size_t head_end = unread.find("\r\n\r\n");
    if (head_end == std::string::npos) return count;
    std::size_t length = 0;
    const std::string head = unread.substr(0, head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    if (unread.size() < head_end + 4 + length) return count;
    unread.erase(0, head_end + 4 + length);
    ++count;
  }
}

}  // namespace

ConnectionCrowd::ConnectionCrowd(std::uint16_t port, Options options, const std::string& host)
    : options_(std::move(options)), port_(port), host_(host), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  fds_.reserve(options_.count);
  for (std::size_t i = 0; i < options_.count; ++i) {
    const int fd = open_one();
    if (fd < 0) break;
    fds_.push_back(fd);
  }
  opened_ = fds_.size();
  seen_.still_open = opened_;
  seen_open_.assign(fds_.size(), true);
  closed_.assign(fds_.size(), false);
  unread_.assign(fds_.size(), std::string());
  trickled_.assign(fds_.size(), 0);
  thread_ = std::thread([this] { run(); });
}

ConnectionCrowd::~ConnectionCrowd() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (const int fd : fds_) ::close(fd);
  ::close(stop_fd_);
}

int ConnectionCrowd::open_one() const {
  const int fd = connect_to(host_, port_);
  if (fd < 0) return -1;
  if (options_.kind == Kind::StalledTls) (void)::send(fd, kHelloStart.data(), kHelloStart.size(), MSG_NOSIGNAL);
  if (options_.kind == Kind::KeepAlive) (void)::send(fd, options_.request.data(), options_.request.size(), MSG_NOSIGNAL);
  return fd;
}

std::size_t ConnectionCrowd::reopened() const {
  std::lock_guard lock(mutex_);
  return seen_.reopened;
}

std::size_t ConnectionCrowd::still_open() const {
  std::lock_guard lock(mutex_);
  return seen_.still_open;
}

std::size_t ConnectionCrowd::replies() const {
  std::lock_guard lock(mutex_);
  return seen_.replies;
}

std::size_t ConnectionCrowd::ticks() const {
  std::lock_guard lock(mutex_);
  return seen_.ticks;
}

bool ConnectionCrowd::is_open(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return i < seen_open_.size() && seen_open_[i];
}

bool ConnectionCrowd::wait_until(const std::function<bool(const Seen&)>& done,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return done(seen_) || stopped_; });
  return done(seen_);
}

void ConnectionCrowd::run() {
  run_paced();
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void ConnectionCrowd::run_paced() {
  using Clock = std::chrono::steady_clock;
  const auto stop_at = Clock::now() + options_.lifetime;
  auto next_tick = Clock::now() + std::max(options_.tick, std::chrono::milliseconds(1));
  const auto tick_length = std::max(options_.tick, std::chrono::milliseconds(1));
  const std::size_t period_ticks = std::max<std::size_t>(1, static_cast<std::size_t>(options_.period / tick_length));
  std::size_t tick = 0;
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  char sink[4096];
  while (Clock::now() < stop_at) {
    polled.clear();
    which.clear();
    polled.push_back(pollfd{stop_fd_, POLLIN, 0});
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (closed_[i]) continue;
      polled.push_back(pollfd{fds_[i], POLLIN, 0});
      which.push_back(i);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    const int n = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait, 0)));
    if (n < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    std::size_t replies = 0;
    for (std::size_t p = 1; p < polled.size(); ++p) {
      if (polled[p].revents == 0) continue;
      const std::size_t i = which[p - 1];
      for (;;) {
        const ssize_t got = ::recv(fds_[i], sink, sizeof sink, 0);
        if (got > 0) {
          if (options_.kind == Kind::KeepAlive) unread_[i].append(sink, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closed_[i] = true;
        break;
      }
      if (options_.kind == Kind::KeepAlive) replies += take_replies(unread_[i]);
    }
    std::size_t reopened = 0;
    if (Clock::now() >= next_tick) {
      next_tick += tick_length;
      ++tick;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (closed_[i] && options_.reopen) {
          const int fd = open_one();
          if (fd >= 0) {
            ::close(fds_[i]);
            fds_[i] = fd;
            closed_[i] = false;
            unread_[i].clear();
            trickled_[i] = 0;
            ++reopened;
            continue;
          }
        }
        if (closed_[i]) continue;
        if (options_.kind == Kind::Trickle) {
          const std::size_t at = trickled_[i]++;
          const char byte = at < kTrickleStart.size() ? kTrickleStart[at] : 'a';
          (void)::send(fds_[i], &byte, 1, MSG_NOSIGNAL);
        } else if (options_.kind == Kind::KeepAlive && (tick + i) % period_ticks == 0) {
          (void)::send(fds_[i], options_.request.data(), options_.request.size(), MSG_NOSIGNAL);
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      seen_.still_open = static_cast<std::size_t>(std::count(closed_.begin(), closed_.end(), false));
      seen_.replies += replies;
      seen_.reopened += reopened;
      seen_.ticks = tick;
      for (std::size_t i = 0; i < closed_.size(); ++i) seen_open_[i] = !closed_[i];
    }
    changed_.notify_all();
  }
}

}  // namespace korva::testing
