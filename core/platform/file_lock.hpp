#pragma once
// An advisory lock for a small file that more than one program reads,
// changes and writes back. Each writer holds the lock from its read to its
// write, so no one writes back a list read before another's change.

#include <expected>
#include <filesystem>
#include <string>

namespace korva {

// A held lock; released when the object goes away or the process ends, so a
// crashed holder never leaves it taken.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct FileLockError {
  bool busy = false;  // another holder has it and the caller did not wait
  std::string text;
};

// Takes an exclusive lock on `path` (created private to this user when
// missing; a link is never followed), waiting for the holder when `wait`.
std::expected<FileLock, FileLockError> lock_file(const std::filesystem::path& path, bool wait);

}  // namespace korva
