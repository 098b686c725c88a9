#include "core/action/key_shape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "core/action/path_probes.hpp"

namespace korva {

namespace {

// How much of a file is looked at for a key block. A key stored with other
// text comes near the start: after a certificate chain, after the
// attribute lines a key export writes, or as one value of a service
// account's JSON. The read stays a page read for every file a command
// names.
constexpr std::size_t kKeySearchBytes = 32 * 1024;

// Whether a block label ("RSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK",
// "SSH2 ENCRYPTED PRIVATE KEY") names a private key.
bool private_label(std::string_view label) {
  return label.find("PRIVATE KEY") != std::string_view::npos || label.find("ENCRYPTED KEY") != std::string_view::npos;
}

}  // namespace

bool begins_like_private_key(std::string_view text) {
  // A few bytes of white space or a byte-order mark may come first.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (text.starts_with("PuTTY-User-Key-File-")) return true;
  if (!text.starts_with("-----BEGIN ")) return false;
  return private_label(text.substr(0, text.find('\n')));
}

bool holds_private_key_block(std::string_view text) {
  if (begins_like_private_key(text)) return true;
  // age's identities (sops keeps them too) are a line of their own after
  // comment lines.
  if (text.find("AGE-SECRET-KEY-1") != std::string_view::npos) return true;
  // Every block opens with "BEGIN " after a run of dashes (five in PEM,
  // four and a space in the SSH2 form); its label runs to the next dash.
  for (std::size_t at = text.find("BEGIN "); at != std::string_view::npos; at = text.find("BEGIN ", at + 6)) {
    const bool dashes = (at >= 4 && text.substr(at - 4, 4) == "----") || (at >= 5 && text.substr(at - 5, 5) == "---- ");
    if (!dashes) continue;
    const std::string_view rest = text.substr(at + 6, 64);
    if (private_label(rest.substr(0, rest.find('-')))) return true;
  }
  return false;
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
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kKeySearchBytes);
    const std::unique_ptr<char[]> head(new char[want]);
    std::size_t have = 0;
    while (have < want) {
      const ssize_t n = ::read(fd, head.get() + have, want - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    found = holds_private_key_block(std::string_view(head.get(), have));
  }
  ::close(fd);
  return found;
}

}  // namespace korva
