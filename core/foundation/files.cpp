#include "core/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the folder holding the path so a rename in it is on disk. Some file
// systems cannot flush a folder; the file itself is already safe then, so a
// failure here is not reported.
void sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          bool secret) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  // Whatever an earlier, interrupted write left under the temporary name
  // goes first, so the file is made fresh with our mode; O_NOFOLLOW covers a
  // link that appears in between.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        secret ? 0600 : 0666);
  if (fd < 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return err;
  }

  auto fail = [&]() -> std::expected<void, IoError> {
    auto err = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  // The umask cannot widen 0600, but a secret must be private before its
  // first byte lands whatever happened above, so the mode is set outright.
  if (secret && ::fchmod(fd, 0600) != 0) return fail();
  if (!write_all(fd, bytes)) return fail();
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return err;
  }
  sync_parent(path);
  return {};
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes) {
  return write_atomic(path, bytes, false);
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  return write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      false);
}

std::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  return write_atomic(path, bytes, true);
}

std::expected<std::string, IoError> read_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  // Walk down from the root so every folder we make gets 0700 itself, not
  // just the last one (std::filesystem::create_directories uses 0777).
  std::filesystem::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    if (component == prefix.root_path() || component.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken owner bits away; the folder is ours to fix.
      ::chmod(prefix.c_str(), 0700);
      continue;
    }
    const int err = errno;
    // Some file systems report EROFS or EACCES before noticing the folder is
    // already there; an existing folder is all we need.
    struct stat st {};
    if (err == EEXIST || (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  // A length difference sets the low bit without a comparison branch: the
  // difference, or'ed with its negation, has the top bit set exactly when it
  // is non-zero.
  const std::size_t length_diff = a.size() ^ b.size();
  std::uint32_t acc =
      static_cast<std::uint32_t>((length_diff | (0 - length_diff)) >> (sizeof(std::size_t) * 8 - 1));
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    acc |= static_cast<std::uint8_t>(a[i]) ^ static_cast<std::uint8_t>(b[i]);
  }
  return acc == 0;
}

}  // namespace korva
