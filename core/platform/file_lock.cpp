/*
 * Takes exclusive flock locks whose lifetime is that of the descriptor moved into the returned
 * FileLock. lock_file makes one attempt, blocking or not, and marks contention as busy;
 * lock_file_within repeats the non-blocking attempt on that mark alone.
 */
#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace korva {
namespace {

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

std::expected<FileLock, FileLockError> lock_file(const std::filesystem::path& path, bool wait) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return std::unexpected(FileLockError{false, "cannot open " + path.string() + ": " + error_text(err)});
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return std::unexpected(FileLockError{true, path.string() + " is held by another program"});
    return std::unexpected(FileLockError{false, "cannot lock " + path.string() + ": " + error_text(err)});
  }
  return FileLock(std::move(fd));
}

std::expected<FileLock, FileLockError> lock_file_within(const std::filesystem::path& path,
                                                        std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto lock = lock_file(path, false);
    // The time is tested after an attempt, so a bound of zero still tries once. With 50 ms,
    // attempts fall near 0, 20, 40 and 60 ms.
    if (lock || !lock.error().busy || std::chrono::steady_clock::now() >= until) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korva
