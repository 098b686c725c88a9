#pragma once
// Run locks: one service, and separately one supervisor, per data folder,
// however the folder's path is spelt or reached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kRunLockName = "korvad-run.lock";
inline constexpr std::string_view kSupervisorLockName = "korvad-supervisor.lock";
// Held while a program creates or replaces the folder's keys, rules and
// stores (korva init, start and recover, the service's first start), so
// two set-ups never interleave their files.
inline constexpr std::string_view kSetupLockName = "korva-setup.lock";
// How long a set-up waits for another one before it gives up.
inline constexpr std::chrono::milliseconds kSetupWait{10000};

// A held lock. The lock lasts until the object goes away or the process ends,
// so a crashed process never leaves a stale lock behind.
class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(int fd) : fd_(fd) {}
  ~RunLock();
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder for the desktop application's own markers (its single
// instance): halvion-korva-locks under XDG_RUNTIME_DIR when that is set,
// else the folder "run" inside the data folder, which is private to the
// person. Never a fixed name in a folder that other accounts can write.
std::filesystem::path lock_dir();

// Opens a lock folder (O_DIRECTORY, no links) and checks on the opened
// descriptor that it belongs to this user and is closed to everyone else.
std::expected<int, std::string> open_lock_dir(const std::filesystem::path& dir);

// Takes the lock without waiting. The lock file lies in the data folder
// itself (created private when missing), so every spelling of the folder's
// path, every link to it and every environment finds the same file. The
// error texts are the ones the service prints before it exits: the folder
// or file cannot be opened, another process holds the lock, or the lock
// call failed otherwise.
std::expected<RunLock, std::string> acquire_run_lock(const std::filesystem::path& data_dir,
                                                     std::string_view lock_name);

// The process that holds the lock `lock_name` of the data folder, from the
// system's list of held locks (/proc/locks), which every account can read:
// the tool recognises its service and supervisor this way without reading
// anything a non-dumpable process hides.
std::optional<std::uint32_t> run_lock_holder(const std::filesystem::path& data_dir, std::string_view lock_name);

// The pid of the whole-file lock held on the file with this inode, in a
// /proc/locks-shaped text.
std::optional<std::uint32_t> lock_holder_in(std::string_view locks, std::uint64_t inode);

}  // namespace korva
