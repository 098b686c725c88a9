/*
 * Keeps one running instance per folder and passes the arguments of later launches to it over a
 * Unix socket. claim_single_instance tries for an exclusive file lock: the winner binds the socket
 * and gets a PrimaryInstance owning both descriptors, the loser sends its arguments through
 * hand_over. Both sides share one format, a count and then length-prefixed strings, written by
 * encode_forwarded and read by parse_forwarded. The lock has to be held before the socket file is
 * replaced. The holder then calls accept_forwarded, which takes one launch per call.
 */
#include "desktop/host/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/run_lock.hpp"

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes the highest byte first, so 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::optional<std::uint32_t> get_u32(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return std::nullopt;
  std::uint32_t v = 0;
  // The cast to unsigned char matters: a byte of 80 or above could otherwise be sign-extended and
  // spoil the higher bits.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The reader waits for more bytes on incomplete and gives up on bad, which no further bytes can
// mend.
enum class Parse { complete, incomplete, bad };

// Reads a message from the front of the bytes; incomplete when more bytes
// could still make it whole.
Parse parse_forwarded(std::string_view bytes, std::vector<std::string>* out, std::size_t* used) {
  auto count = get_u32(bytes, 0);
  if (!count) return Parse::incomplete;
  // Checked before any argument is read, so the count cannot drive a long loop.
  if (*count > kMaxForwardedArgs) return Parse::bad;
  std::size_t at = 4;
  std::size_t total = 0;
  std::vector<std::string> args;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = get_u32(bytes, at);
    if (!length) return Parse::incomplete;
    total += *length;
    // The announced length is judged before its bytes arrive, so an oversized message is refused
    // at once and not collected first.
    if (total > kMaxForwardedBytes) return Parse::bad;
    at += 4;
    if (bytes.size() < at + *length) return Parse::incomplete;
    args.emplace_back(bytes.substr(at, *length));
    at += *length;
  }
  // The outputs are written only for a complete message. used tells the caller where it ended, so
  // that extra bytes can be noticed.
  if (out != nullptr) *out = std::move(args);
  if (used != nullptr) *used = at;
  return Parse::complete;
}

// Stops at 0 because poll takes a negative time-out as waiting without end. Less than a
// millisecond rounds down to 0, which means do not wait.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Asks the kernel for the other end's user id. If that fails, the peer counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must be shorter than the field, so that at least one zero byte of the cleared
  // structure remains to end it.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// The second launch: connect (the first instance may still be starting, so
// a missing or refusing socket is tried again until the deadline), send,
// and wait for the one-byte acknowledgement.
HandedOver hand_over(const std::filesystem::path& socket_path, std::span<const std::string> args,
                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto address = socket_address(socket_path);
  if (!address) return {};
  const std::string message = encode_forwarded(args);
  while (true) {
    // Each attempt uses a new socket, and the one that failed is closed first.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      HandedOver result;
      // Only our own user can have made the socket in our private folder;
      // the check costs nothing and keeps the arguments from anyone else.
      if (peer_is_us(fd) &&
          ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
        pollfd p{fd, POLLIN, 0};
        char ack = 0;
        // poll also wakes when the other side closes without answering. recv then returns 0 and
        // the launch stays unacknowledged.
        if (::poll(&p, 1, remaining_ms(deadline)) == 1 && ::recv(fd, &ack, 1, 0) == 1) {
          result.acknowledged = true;
        }
      }
      ::close(fd);
      return result;
    }
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || remaining_ms(deadline) == 0) return {};
    // The first instance holds the lock but has not bound its socket yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline))));
  }
}

}  // namespace

// The arguments "a" and "bc" take 15 bytes: 4 for the count, 4 + 1 and 4 + 2.
std::string encode_forwarded(std::span<const std::string> args) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(args.size()));
  for (const std::string& a : args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

// Bytes left over after a complete message make the whole input invalid.
std::optional<std::vector<std::string>> decode_forwarded(std::string_view bytes) {
  std::vector<std::string> args;
  std::size_t used = 0;
  if (parse_forwarded(bytes, &args, &used) != Parse::complete || used != bytes.size()) return std::nullopt;
  return args;
}

// Only an exact "--hidden" keeps the window away, so a launch with no arguments shows it.
bool second_launch_shows_window(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--hidden") return false;
  }
  return true;
}

// Closing the lock's descriptor gives up the lock. The socket file stays behind, and the next
// claim removes it.
PrimaryInstance::~PrimaryInstance() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept
    : lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_), socket_path_(std::move(other.socket_path_)) {
  // The old object must let go of both descriptors, or its destructor would close them under the
  // new owner.
  other.lock_fd_ = -1;
  other.listen_fd_ = -1;
}

// The listening socket is non-blocking, so this returns at once when nobody is waiting. The
// timeout covers only the reading of one message.
std::optional<std::vector<std::string>> PrimaryInstance::accept_forwarded(std::chrono::milliseconds timeout) {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> result;
  if (peer_is_us(fd)) {
    const auto deadline = Clock::now() + timeout;
    std::string bytes;
    char buffer[4096];
    while (true) {
      std::vector<std::string> args;
      std::size_t used = 0;
      const Parse state = parse_forwarded(bytes, &args, &used);
      if (state == Parse::bad) break;
      if (state == Parse::complete) {
        // The acknowledgement goes out only if nothing follows the message. Otherwise the sender
        // gets no answer and the caller gets no arguments.
        if (used == bytes.size()) {
          const char ack = 'k';
          (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
          result = std::move(args);
        }
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means that the sender closed before its message was whole.
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::span<const std::string> args,
                                                                std::chrono::milliseconds timeout) {
  // A failure here shows up when the folder is opened below.
  (void)create_private_dir(dir);
  auto dfd = open_lock_dir(dir);
  if (!dfd) return std::unexpected("cannot open the lock folder: " + dfd.error());
  const std::string lock_name(kAppLockName);
  const std::string socket_name(kAppSocketName);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_CLOEXEC keeps a started
  // program from inheriting the descriptor and with it the lock.
  const int lock_fd = ::openat(*dfd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    const int err = errno;
    ::close(*dfd);
    return std::unexpected("cannot open " + lock_name + ": " + os_text(err));
  }
  int rc;
  do {
    // LOCK_NB makes a held lock an immediate answer, EWOULDBLOCK, which is how a second launch is
    // recognised.
    rc = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(lock_fd);
    ::close(*dfd);
    if (err != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_name + ": " + os_text(err));
    return InstanceClaim(hand_over(dir / socket_name, args, timeout));
  }

  // We hold the lock, so a socket file left here belongs to an instance
  // that is gone.
  (void)::unlinkat(*dfd, socket_name.c_str(), 0);
  ::close(*dfd);
  const std::filesystem::path socket_path = dir / socket_name;
  const auto address = socket_address(socket_path);
  if (!address) {
    ::close(lock_fd);
    return std::unexpected("the socket path " + socket_path.string() + " is too long");
  }
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    const int err = errno;
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected("cannot listen on " + socket_name + ": " + os_text(err));
  }
  // From here the PrimaryInstance owns both descriptors. Each failure path above closes what it
  // had opened.
  return InstanceClaim(std::in_place_type<PrimaryInstance>, lock_fd, listen_fd, socket_path);
}

}  // namespace korva
