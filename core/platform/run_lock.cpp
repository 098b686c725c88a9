#include "core/platform/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string open_error(std::string_view lock_name, std::string_view error) {
  return "cannot open the lock file " + std::string(lock_name) + ": " + std::string(error);
}

}  // namespace

// Opens the lock folder and makes sure nobody else can plant or swap lock
// files in it: a real folder (not a link), ours, closed to everyone else.
// The checks run on the opened descriptor, so the folder cannot be swapped
// between the check and the use.
std::expected<int, std::string> open_lock_dir(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      return std::unexpected("the lock folder " + dir.string() +
                             (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder"));
    }
    return std::unexpected(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    const int err = errno;
    ::close(dfd);
    return std::unexpected(os_error_text(err));
  }
  std::string problem;
  if (st.st_uid != ::geteuid()) {
    problem = "the lock folder " + dir.string() + " belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    problem = "the lock folder " + dir.string() + " is open to other users";
  }
  if (!problem.empty()) {
    ::close(dfd);
    return std::unexpected(problem);
  }
  return dfd;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::filesystem::path lock_dir() {
  if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) {
    return std::filesystem::path(runtime) / "halvion-korva-locks";
  }
  // The shared temporary folder is writable by every account, and one of
  // them could take any name there first: the private data folder is not.
  return data_dir() / "run";
}

std::expected<RunLock, std::string> acquire_run_lock(const std::filesystem::path& data_dir,
                                                     std::string_view lock_name) {
  // The folder is opened as what it names, links included, so every way of
  // reaching it ends at the same file; the lock file itself is never a link.
  // A failure to create the folder shows up when it is opened below.
  (void)create_private_dir(data_dir);
  UniqueFd dfd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(open_error(lock_name, os_error_text(errno)));
  const std::string file_name(lock_name);
  const int fd = ::openat(dfd.get(), file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(open_error(lock_name, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(open_error(lock_name, "it is not a regular file"));
  }

  // flock belongs to the open file description, so a second open of the same
  // file, in this process or another, is refused while this one holds it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          std::string("Korva is already running for this data folder; not starting a second copy."));
    }
    return std::unexpected("cannot take the lock " + std::string(lock_name) + ": " + os_error_text(err));
  }
  return RunLock(fd);
}

std::optional<std::uint32_t> lock_holder_in(std::string_view locks, std::uint64_t inode) {
  // Rows read "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; a waiter
  // has "->" after the number and holds nothing.
  while (!locks.empty()) {
    const std::size_t end = locks.find('\n');
    std::string_view row = locks.substr(0, end);
    locks.remove_prefix(end == std::string_view::npos ? locks.size() : end + 1);
    std::string_view words[6];
    std::size_t count = 0;
    while (count < 6) {
      const std::size_t from = row.find_first_not_of(" \t");
      if (from == std::string_view::npos) break;
      row.remove_prefix(from);
      const std::size_t to = std::min(row.find_first_of(" \t"), row.size());
      words[count++] = row.substr(0, to);
      row.remove_prefix(to);
    }
    if (count < 6 || words[1] != "FLOCK" || words[3] != "WRITE") continue;
    const std::size_t colon = words[5].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint64_t row_inode = 0;
    std::uint32_t pid = 0;
    const std::string_view inode_text = words[5].substr(colon + 1);
    const auto [inode_end, inode_ec] =
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), row_inode);
    const auto [pid_end, pid_ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
    if (inode_ec != std::errc() || inode_end != inode_text.data() + inode_text.size()) continue;
    if (pid_ec != std::errc() || pid_end != words[4].data() + words[4].size() || pid == 0) continue;
    if (row_inode == inode) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> run_lock_holder(const std::filesystem::path& data_dir, std::string_view lock_name) {
  struct stat st {};
  if (::lstat((data_dir / lock_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto locks = read_file_text("/proc/locks");
  if (!locks) return std::nullopt;
  return lock_holder_in(*locks, static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace korva
