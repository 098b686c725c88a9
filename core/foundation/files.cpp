#include "core/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/random.hpp"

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

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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

std::expected<std::string, IoError> load_or_create_token(const std::filesystem::path& path) {
  if (auto text = read_file_text(path)) {
    const std::string_view trimmed = trim_white_space(*text);
    bool valid = trimmed.size() == 64;
    for (char c : trimmed) valid = valid && is_hex_digit(c);
    if (valid) return std::string(trimmed);
  }

  // Missing, unreadable or malformed: a fresh token replaces it.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dir(parent); !made) return std::unexpected(IoError(made.error()));
  }
  const Bytes raw = random_bytes(32);
  std::string token = hex_lower(raw);
  if (auto written = write_secret_file_atomic(path, token); !written) {
    return std::unexpected(written.error());
  }
  return token;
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
