#pragma once
// One korva-app per user. The first launch holds an flock on korva-app.lock
// and listens on the Unix socket korva-app.sock, both in the project's lock
// folder (0700, ours, under XDG_RUNTIME_DIR); a later launch that cannot take
// the lock hands its arguments over that socket and ends. Unlike a
// session-bus name, this needs nothing running besides the two processes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korva {

inline constexpr std::string_view kAppLockName = "korva-app.lock";
inline constexpr std::string_view kAppSocketName = "korva-app.sock";
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// Bounds on what a second launch may send, so a peer cannot make the first
// instance hold an arbitrary amount of memory.
inline constexpr std::size_t kMaxForwardedArgs = 1024;
inline constexpr std::size_t kMaxForwardedBytes = 1u << 20;

// The running first instance: the lock and the listening socket, both
// close-on-exec.
class PrimaryInstance {
 public:
  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  ~PrimaryInstance();
  PrimaryInstance(PrimaryInstance&& other) noexcept;
  PrimaryInstance& operator=(PrimaryInstance&&) = delete;
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  int listen_fd() const { return listen_fd_; }

  // Accepts one waiting peer (the listening socket is non-blocking) and
  // reads its arguments within `timeout`. A peer of another user, or one
  // that sends a malformed or oversized message, is dropped and gives none.
  // The peer gets its acknowledgement once the arguments are read.
  std::optional<std::vector<std::string>> accept_forwarded(std::chrono::milliseconds timeout = kHandOverTimeout);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// The second launch's arguments reached the first instance (or the wait for
// its acknowledgement ran out): the launch ends with 0.
struct HandedOver {
  bool acknowledged = false;
};

using InstanceClaim = std::variant<PrimaryInstance, HandedOver>;

// Takes the lock in `dir` or hands `args` to the instance that holds it. The
// error names what failed (the folder, the lock, the socket).
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::span<const std::string> args,
                                                                std::chrono::milliseconds timeout = kHandOverTimeout);

// The arguments as they travel: a 32-bit count, then each argument as a
// 32-bit length and its bytes, all lengths big-endian.
std::string encode_forwarded(std::span<const std::string> args);
// None when the bytes are not exactly one such message within the bounds.
std::optional<std::vector<std::string>> decode_forwarded(std::string_view bytes);

// What the first instance does with a second launch's arguments: true when
// the window is to be shown (no argument is exactly "--hidden").
bool second_launch_shows_window(std::span<const std::string> args);

}  // namespace korva
