#include "core/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/foundation/codec.hpp"
#include "core/foundation/log_file.hpp"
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

// A name no earlier or concurrent write uses: the path with ".tmp-" and 16
// random hex digits appended. The random bytes come from the kernel; should
// it fail, the process id and a counter still keep writers apart, and
// O_EXCL below refuses any name that is taken.
std::filesystem::path unique_sibling(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  std::filesystem::path tmp = path;
  tmp += ".tmp-";
  tmp += hex;
  return tmp;
}

struct WriteFailures {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, int>> paths;
};

WriteFailures& write_failures() {
  static WriteFailures failures;
  return failures;
}

// For tests that run the service or the tool as a program: writes to the
// paths KORVA_TEST_FAIL_WRITES lists (separated by ':') fail with EIO, as
// fail_writes_for_tests makes them fail inside a test. Since each write goes
// through a fresh name of its own, a test has no other way to make one fail
// from outside. It can only make a write fail, never let one through.
void fail_writes_named_by_environment() {
  const char* listed = std::getenv("KORVA_TEST_FAIL_WRITES");
  if (listed == nullptr) return;
  std::string_view rest(listed);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    if (end > 0) fail_writes_for_tests(std::filesystem::path(rest.substr(0, end)), EIO);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

int failure_for_tests(const std::filesystem::path& path) {
  static std::once_flag from_environment;
  std::call_once(from_environment, fail_writes_named_by_environment);
  WriteFailures& failures = write_failures();
  if (!failures.any.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> lock(failures.mutex);
  for (const auto& [failing, err] : failures.paths) {
    if (failing == path) return err;
  }
  return 0;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (const int err = failure_for_tests(path); err != 0) return std::unexpected(IoError::from_errno(err));
  // A fresh file of a name nobody else uses, never through a link, private
  // before its first byte: what the files hold (commands, paths, keys) is
  // the person's alone, whatever the umask.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    tmp = unique_sibling(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return last_error();

  auto fail = [&]() -> std::expected<void, IoError> {
    auto err = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  if (::fchmod(fd, 0600) != 0) return fail();
  if (!write_all(fd, bytes)) return fail();
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return err;
  }
  // rename replaces whatever entry has the name, a link included, and
  // never writes through it; a folder in the file's place makes it fail.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return err;
  }
  sync_parent(path);
  return {};
}

IoError refusal(int err, std::string note) { return IoError::refusal(err, std::move(note)); }

// Opens without waiting and checks on the descriptor what was opened; the
// caller closes it. A link is refused when `follow` is false.
std::expected<int, IoError> open_plain(const std::filesystem::path& path, int flags, bool follow, std::size_t limit,
                                       std::uint64_t* size = nullptr) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW), 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !follow) return std::unexpected(refusal(err, "it is a symbolic link"));
    if (err == EISDIR) return std::unexpected(refusal(err, ""));
    if (err == ENXIO) return std::unexpected(refusal(err, "it is not a plain file"));
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = last_error();
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder keeps the system's own wording, as reading it always gave.
    if (S_ISDIR(st.st_mode)) return std::unexpected(refusal(EISDIR, ""));
    return std::unexpected(refusal(EINVAL, "it is not a plain file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(refusal(EFBIG, "it is larger than " + std::to_string(limit) + " bytes"));
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::expected<std::string, IoError> read_guarded(const std::filesystem::path& path, std::size_t limit, bool follow) {
  std::uint64_t size = 0;
  auto opened = open_plain(path, O_RDONLY, follow, limit, &size);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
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
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(refusal(EFBIG, "it is larger than " + std::to_string(limit) + " bytes"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
    // The whole file as it stood when it was opened has been read, which is
    // as good a reading as one a moment later: the read that would only say
    // so is spared. Files whose size says nothing (those of /proc give 0)
    // are read to their end.
    if (size != 0 && out.size() == size) break;
  }
  ::close(fd);
  return out;
}

struct DamageBook {
  std::mutex mutex;
  std::filesystem::path log_folder;
  std::vector<FileDamage> noted;
};

DamageBook& damage_book() {
  static DamageBook book;
  return book;
}

// The limits of the files whose contents are small by nature; the others of
// the folders get kPrivateFileLimit. Each is far above what the file holds
// in use and low enough that reading it costs no noticeable time.
struct FileLimit {
  std::string_view name;
  std::size_t limit;
};
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::array<FileLimit, 24> kFileLimits = {{
    {"daemon.json", 4 * kKiB},
    {"daemon.token", 4 * kKiB},
    {"connector.token", 4 * kKiB},
    {"supervisor.pid", 4 * kKiB},
    {"owner.key", 4 * kKiB},
    {"owner.pub", 4 * kKiB},
    {"user-protect.key", 4 * kKiB},
    {"killed.flag", 4 * kKiB},
    {"device-name.txt", 4 * kKiB},
    {"korvad-crash.txt", 1 * kMiB},
    {"korvad.log", 4 * kMiB},
    {"agents.json", 4 * kMiB},
    {"learn.json", 4 * kMiB},
    {"learn-proposals.json", 4 * kMiB},
    {"rules.signed.json", 4 * kMiB},
    {"pass-store.json", 4 * kMiB},
    {"second_key.json", 1 * kMiB},
    {"second_key_state.json", 1 * kMiB},
    {"second-key-stopped.json", 1 * kMiB},
    {"relay.json", 1 * kMiB},
    {"team.json", 64 * kKiB},
    {"crypto.json", 64 * kKiB},
    {"roots.json", 1 * kMiB},
    {"vault.json", 4 * kMiB},
}};

}  // namespace

void fail_writes_for_tests(const std::filesystem::path& path, int err) {
  WriteFailures& failures = write_failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  std::erase_if(failures.paths, [&](const auto& entry) { return entry.first == path; });
  if (err != 0) failures.paths.emplace_back(path, err);
  failures.any.store(!failures.paths.empty(), std::memory_order_relaxed);
}

std::size_t private_file_limit(std::string_view file_name) {
  for (const FileLimit& row : kFileLimits) {
    if (row.name == file_name) return row.limit;
  }
  return kPrivateFileLimit;
}

void set_file_damage_log_folder(const std::filesystem::path& data_dir) {
  DamageBook& book = damage_book();
  std::lock_guard<std::mutex> lock(book.mutex);
  book.log_folder = data_dir;
}

void note_file_damage(const std::filesystem::path& path, std::string_view reason, bool say) {
  DamageBook& book = damage_book();
  std::filesystem::path log_folder;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    log_folder = book.log_folder;
    // Named by where it is in the data folder when it is there, else whole.
    const std::filesystem::path relative = log_folder.empty() ? path : path.lexically_relative(log_folder);
    name = relative.empty() || relative.native().starts_with("..") ? path.string() : relative.string();
    for (const FileDamage& seen : book.noted) {
      if (seen.file == name && seen.reason == reason) return;
    }
    book.noted.push_back(FileDamage{name, std::string(reason)});
  }
  if (!say) return;
  // The service sets its log folder; the tool and the desktop host name the
  // file in their own words around this line.
  const std::string line = std::string(log_folder.empty() ? "" : "korvad: ") + "damaged: " + name + ": " +
                           std::string(reason) + "; it is kept as it is";
  std::fprintf(stderr, "%s\n", line.c_str());
  // korvad.log itself damaged would only be named again by its own line.
  if (!log_folder.empty() && name != "korvad.log") append_log_line(log_folder, line);
}

std::vector<FileDamage> noted_file_damage() {
  DamageBook& book = damage_book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.noted;
}

std::expected<std::string, IoError> read_private_file(const std::filesystem::path& path) {
  auto text = read_guarded(path, private_file_limit(path.filename().native()), false);
  if (!text && text.error().refused()) note_file_damage(path, text.error().text());
  return text;
}

std::expected<int, IoError> open_private_append(const std::filesystem::path& path) {
  auto opened = open_plain(path, O_WRONLY | O_APPEND | O_CREAT, false, static_cast<std::size_t>(-1));
  if (!opened && opened.error().refused()) note_file_damage(path, opened.error().text());
  return opened;
}

std::expected<void, IoError> check_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  std::optional<IoError> refused;
  if (S_ISLNK(st.st_mode)) {
    refused = refusal(ELOOP, "it is a symbolic link");
  } else if (S_ISDIR(st.st_mode)) {
    refused = refusal(EISDIR, "");
  } else if (!S_ISREG(st.st_mode)) {
    refused = refusal(EINVAL, "it is not a plain file");
  }
  if (!refused) return {};
  note_file_damage(path, refused->text());
  return std::unexpected(*refused);
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes) {
  return write_atomic(path, bytes);
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  return write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  return write_atomic(path, bytes);
}

std::expected<std::string, IoError> read_file_text(const std::filesystem::path& path, std::size_t limit) {
  return read_guarded(path, limit, true);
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
