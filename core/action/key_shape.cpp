#include "core/action/key_shape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/action/path_probes.hpp"

namespace korva {

bool begins_like_private_key(std::string_view text) {
  // A few bytes of white space or a byte-order mark may come first.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (text.starts_with("PuTTY-User-Key-File-")) return true;
  if (!text.starts_with("-----BEGIN ")) return false;
  const std::string_view line = text.substr(0, text.find('\n'));
  return line.find("PRIVATE KEY") != std::string_view::npos || line.find("ENCRYPTED KEY") != std::string_view::npos;
}

bool holds_private_key(std::string_view path) {
  if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string_view::npos) return false;
  const std::string name(path);
  // Most words name no file, or a folder: the look-up is shared with the
  // rest of the reading, and only a file large enough to hold a key is
  // opened.
  struct stat seen {};
  if (!probe_stat(name, seen) || !S_ISREG(seen.st_mode) || seen.st_size < 16) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool found = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 16) {
    char head[96];
    const ssize_t n = ::read(fd, head, sizeof head);
    if (n > 0) found = begins_like_private_key(std::string_view(head, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return found;
}

}  // namespace korva
