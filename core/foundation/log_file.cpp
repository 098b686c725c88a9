#include "core/foundation/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/foundation/clock.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log may name files and agents, so a new one is private to the user.
// Nothing but a plain file is written: a link is not followed, and a pipe or
// a device in its place is neither waited on nor written to.
int open_log(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void cut_if_large(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uintmax_t>(st.st_size) <= kLogCutSize) return;
  // Read as any other file of the folder, but a log past even that limit
  // (written by something else) starts over rather than stay too large.
  auto text = read_file_text(path, private_file_limit("korvad.log"));
  if (!text && text.error().refused()) text = std::string();
  if (!text) return;
  // The cut works on bytes. It falls just after a line feed, which never
  // splits a UTF-8 sequence, and it does not depend on the old lines being
  // valid UTF-8, so the file can never grow without bound.
  const std::size_t middle = text->size() / 2;
  const std::size_t lf = text->find('\n', middle);
  const std::string_view rest =
      lf == std::string::npos ? std::string_view() : std::string_view(*text).substr(lf + 1);
  const int fd = open_log(path, O_TRUNC);
  if (fd < 0) return;
  write_all(fd, rest);
  ::close(fd);
}

}  // namespace

std::filesystem::path log_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "korvad.log";
}

void append_log_line(const std::filesystem::path& data_dir, std::string_view text) {
  const std::filesystem::path path = log_file_path(data_dir);
  cut_if_large(path);
  (void)create_private_dir(data_dir);

  const int fd = open_log(path, O_APPEND);
  if (fd < 0) return;
  std::string note = utf8_lossy(text);
  for (char& c : note) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string line = std::to_string(unix_now());
  line += ' ';
  line += note;
  line += '\n';
  // One write call for the whole line keeps lines from the supervisor and the
  // service from interleaving inside a line.
  write_all(fd, line);
  ::close(fd);
}

}  // namespace korva
