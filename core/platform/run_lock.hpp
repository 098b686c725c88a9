#pragma once
// Run locks: one service, and separately one supervisor, per data folder,
// however the folder's path is spelt.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kRunLockName = "korvad-run.lock";
inline constexpr std::string_view kSupervisorLockName = "korvad-supervisor.lock";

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

// The folder that holds the lock files: halvion-korva-locks under
// XDG_RUNTIME_DIR when that is set, else halvion-korva-locks-<uid> under
// TMPDIR or /tmp. Never inside the data folder.
std::filesystem::path lock_dir();

// Opens the lock folder (O_DIRECTORY, no links) and checks on the opened
// descriptor that it belongs to this user and is closed to everyone else.
std::expected<int, std::string> open_lock_dir(const std::filesystem::path& dir);

// The lock file's name for a data folder given as text: the first 16 hex
// digits of the SHA-256 of the text (made valid UTF-8, lower-cased, '\' turned
// into '/'), a hyphen and the lock name.
std::string lock_file_name(std::string_view data_dir_text, std::string_view lock_name);

// Takes the lock without waiting. The error texts are the ones the service
// prints before it exits: the folder or file cannot be opened, another process
// holds the lock, or the lock call failed otherwise.
std::expected<RunLock, std::string> acquire_run_lock(const std::filesystem::path& data_dir,
                                                     std::string_view lock_name);

}  // namespace korva
