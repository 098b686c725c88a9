#include "core/platform/run_lock.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/utf8.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// Lower-cases valid UTF-8 text character by character. Outside ASCII it uses
// the C library's Unicode tables (the built-in C.UTF-8 locale), independent of
// the user's own locale so every process computes the same key; without that
// locale only ASCII letters change.
std::string lower_case(std::string_view text) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [len, c] = utf8_front(text.substr(i));
    if (len == 0) {
      // Callers pass valid text; a stray byte would be kept as it is.
      out += text[i++];
      continue;
    }
    i += len;
    if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    } else if (c >= 0x80 && utf8_locale != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale));
    }
    append_utf8(out, c);
  }
  return out;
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
  // The shared temporary folder is used by every user: the user id in the
  // name keeps one user's folder from blocking another's.
  const char* tmp = non_empty_env("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
         ("halvion-korva-locks-" + std::to_string(::geteuid()));
}

std::string lock_file_name(std::string_view data_dir_text, std::string_view lock_name) {
  std::string key = lower_case(utf8_lossy(data_dir_text));
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return sha256_hex(key).substr(0, 16) + "-" + std::string(lock_name);
}

std::expected<RunLock, std::string> acquire_run_lock(const std::filesystem::path& data_dir,
                                                     std::string_view lock_name) {
  const std::string file_name = lock_file_name(data_dir.native(), lock_name);
  const std::filesystem::path dir = lock_dir();

  // A failure here shows up when the folder is opened below.
  (void)create_private_dir(dir);
  auto dfd = open_lock_dir(dir);
  if (!dfd) return std::unexpected(open_error(lock_name, dfd.error()));

  const int fd = ::openat(*dfd, file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int open_errno = errno;
  ::close(*dfd);
  if (fd < 0) return std::unexpected(open_error(lock_name, os_error_text(open_errno)));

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

}  // namespace korva
