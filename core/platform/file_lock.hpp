#pragma once
// An advisory lock for a small file that more than one program reads,
// changes and writes back. Each writer holds the lock from its read to its
// write, so no one writes back a list read before another's change.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "core/platform/unique_fd.hpp"

namespace korva {

// A held lock; released when the object goes away or the process ends, so a
// crashed holder never leaves it taken.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.get() >= 0; }

 private:
  UniqueFd fd_;
};

struct FileLockError {
  bool busy = false;  // another holder has it and the caller did not wait
  std::string text;
};

// Takes an exclusive lock on `path` (created private to this user when
// missing; a link is never followed), waiting for the holder when `wait`.
std::expected<FileLock, FileLockError> lock_file(const std::filesystem::path& path, bool wait);

// Takes the lock as above, trying again for up to `within` while another
// holder has it; then fails as busy.
std::expected<FileLock, FileLockError> lock_file_within(const std::filesystem::path& path,
                                                        std::chrono::milliseconds within);

}  // namespace korva
