/*
 * Finds, reads, replaces and removes a person's settings file so that a failed write leaves the
 * old bytes in place. resolve_settings_file comes first: it settles which file a path really means
 * and refuses those that a replacement would harm. Its `target` is what read_settings_bytes opens;
 * the replacing and removing functions take a plain path and act on that very name, so given a
 * link they would replace or remove the link itself.
 */
#include "tools/korva/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/foundation/codec.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// write() may take fewer bytes than asked: if 4 of 10 go out, the next round starts at offset 4
// with 6 left.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A rename or unlink changes the folder, so the folder is synced for it to last through a power
// loss. A failure is ignored, as the change itself is already made.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<SettingsTarget, std::string> resolve_settings_file(const std::filesystem::path& path) {
  SettingsTarget out;
  out.path = path;
  out.target = path;
  const uid_t me = ::geteuid();
  struct stat st {};
  // lstat looks at the name itself, so a link with a missing target is not mistaken for a file
  // still to be made.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_text(errno));
    struct stat parent {};
    const std::filesystem::path folder = path.parent_path();
    if (::stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
      return std::unexpected("its folder is missing");
    }
    if (parent.st_uid != me) return std::unexpected("its folder belongs to another user");
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.is_link = true;
    // Dotfiles kept in a managed folder are links into it; they are changed
    // where they live. A link into someone else's file is not followed: the
    // tool would otherwise write where the person has no say.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("it is a link whose target is missing");
    // Refills `st` from the real file, so the type, owner and hard link checks below judge that
    // file and not the link.
    if (::lstat(real.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    out.target = real;
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("it is not a regular file");
  if (st.st_uid != me) return std::unexpected("it belongs to another user");
  // Replacing the file by a rename would leave its other names with the
  // old bytes: the person's settings would quietly split in two.
  if (st.st_nlink > 1) return std::unexpected("it has other hard links");
  out.exists = true;
  out.mode = st.st_mode & 07777;
  return out;
}

std::expected<std::string, std::string> read_settings_bytes(const SettingsTarget& target) {
  const int fd = ::open(target.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    // Tested before appending, so `bytes` never grows past the limit; a file of exactly that size
    // still passes.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
      ::close(fd);
      return std::unexpected("it is too large to be a settings file");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> replace_settings_bytes(const std::filesystem::path& target, const std::string& bytes,
                                                        mode_t mode) {
  const std::filesystem::path folder = target.parent_path();
  // In the target's own folder, since rename() cannot cross file systems.
  const std::filesystem::path temp =
      folder / ("." + target.filename().string() + ".korva-" + hex_lower(random_bytes(6)) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Synced before the rename, so a crash cannot leave the target's name on half-written bytes.
  // fchmod sets the mode exactly, whatever the umask.
  bool ok = write_all(fd, bytes) && ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  // A close error counts only when all before it went well, so the first error is the one told.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err == 0 ? EIO : err));
  }
  sync_folder(folder);
  return {};
}

std::expected<void, std::string> remove_settings_file(const std::filesystem::path& target) {
  // A file already gone counts as removed.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  sync_folder(target.parent_path());
  return {};
}

}  // namespace korva
