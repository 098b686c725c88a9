#include "desktop/host/core/app_files.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

constexpr std::string_view kBootPrefix = "boot-";
constexpr std::string_view kAutostartFileName = "halvion-korva-app.desktop";

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removing what is not there is no failure.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  const auto written = write_file_atomic(path, bytes);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// A signed 64-bit decimal number: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative value so that the smallest number fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::int64_t> boot_slot(std::string_view key) {
  if (!key.starts_with(kBootPrefix)) return std::nullopt;
  return parse_i64(key.substr(kBootPrefix.size()));
}

// The Exec value of a desktop entry has two layers of escapes: the quoting
// of one argument (", `, $ and \ get a backslash) and, before that is read,
// the escapes of every string value (a backslash is written twice). A
// percent sign would start a field code and is doubled.
std::optional<std::string> quoted_exec_argument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// An XDG base folder: the variable when it is absolute (the rules say a
// relative one is ignored), else the fallback under an absolute home.
std::optional<std::filesystem::path> xdg_base(const char* variable, const std::filesystem::path& under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  const std::filesystem::path home = home_dir();
  if (!home.is_absolute()) return std::nullopt;
  return home / under_home;
}

}  // namespace

std::filesystem::path app_data_dir() { return data_dir(); }

std::optional<WebViewDirs> webview_dirs() {
  const auto state = xdg_base("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
  const auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!state || !cache) return std::nullopt;
  const std::filesystem::path ours = std::filesystem::path("Halvion") / "Korva" / "webview";
  return WebViewDirs{*state / ours, *cache / ours};
}

std::filesystem::path daemon_json_path(const std::filesystem::path& dir) { return dir / "daemon.json"; }
std::filesystem::path daemon_token_path(const std::filesystem::path& dir) { return dir / "daemon.token"; }

std::expected<void, std::string> mark_quit_paused(const std::filesystem::path& dir) {
  (void)create_private_dir(dir);
  return write_whole(dir / kQuitPausedFile, "1");
}

bool quit_paused_marked(const std::filesystem::path& dir) { return file_exists(dir / kQuitPausedFile); }

std::expected<void, std::string> clear_quit_paused(const std::filesystem::path& dir) {
  return remove_if_present(dir / kQuitPausedFile);
}

bool signin_notice_get(const std::filesystem::path& dir) { return !file_exists(dir / kSigninNoticeOffFile); }
bool signin_notice_get() { return signin_notice_get(app_data_dir()); }

std::expected<void, std::string> signin_notice_set(const std::filesystem::path& dir, bool on) {
  if (on) return remove_if_present(dir / kSigninNoticeOffFile);
  (void)create_private_dir(dir);
  return write_whole(dir / kSigninNoticeOffFile, "off\n");
}

std::expected<void, std::string> signin_notice_set(bool on) { return signin_notice_set(app_data_dir(), on); }

std::string boot_key(std::uint64_t now, std::uint64_t uptime) {
  const std::uint64_t started = uptime > now ? 0 : now - uptime;
  return std::string(kBootPrefix) + std::to_string(started / 300);
}

bool notice_due_for_boot(const std::filesystem::path& dir, bool launched_hidden, std::uint64_t now,
                         std::uint64_t uptime) {
  if (file_exists(dir / kSigninNoticeOffFile)) return false;
  // A start by hand long after the computer started is not a sign-in; a
  // start by autostart (--hidden) is, however late it comes.
  if (!launched_hidden && uptime >= 901) return false;
  const std::string key = boot_key(now, uptime);

  const std::filesystem::path last = dir / kSigninNoticeLastFile;
  if (const auto stored_text = read_private_file(last); stored_text && is_valid_utf8(*stored_text)) {
    const std::string_view stored = trim_white_space(*stored_text);
    if (stored == key) return false;
    const auto stored_slot = boot_slot(stored);
    const auto key_slot = boot_slot(key);
    // The start time is computed from two clocks read at slightly different
    // moments, so a neighbouring slot is the same start of the computer.
    if (stored_slot && key_slot) {
      const __int128 difference = static_cast<__int128>(*stored_slot) - *key_slot;
      if (difference >= -1 && difference <= 1) return false;
    }
  }
  (void)create_private_dir(dir);
  return write_file_atomic(last, key).has_value();
}

bool launched_hidden(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--hidden"; });
}

std::uint64_t uptime_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

bool signin_notice_due(bool hidden) {
  const std::int64_t now = unix_now();
  return notice_due_for_boot(app_data_dir(), hidden, now > 0 ? static_cast<std::uint64_t>(now) : 0,
                             uptime_seconds());
}

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    // A relative home would put the entry wherever the program was started.
    const std::filesystem::path home = home_dir();
    if (!home.is_absolute()) return std::nullopt;
    config = home / ".config";
  }
  return config / "autostart" / kAutostartFileName;
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable) {
  // Desktop entries are UTF-8: bytes that are not become U+FFFD, as the
  // path's display form has them.
  const auto argument = quoted_exec_argument(utf8_lossy(executable.native()));
  if (!argument) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Halvion Korva App\n"
         "Exec=" +
         *argument +
         " --hidden\n"
         "Terminal=false\n";
}

bool autostart_get() {
  const auto path = autostart_entry_path();
  return path && file_exists(*path);
}

std::expected<void, std::string> write_autostart(const std::filesystem::path& dir,
                                                 const std::filesystem::path& executable, bool on) {
  const auto entry = autostart_entry_path();
  if (on) {
    (void)remove_if_present(dir / kAutostartOffFile);
    if (!entry) return std::unexpected(system_text(ENOENT));
    const auto text = autostart_entry_text(executable);
    if (!text) return std::unexpected(system_text(EINVAL));
    if (auto made = create_private_dir(entry->parent_path()); !made) return std::unexpected(made.error().message());
    return write_whole(*entry, *text);
  }
  (void)create_private_dir(dir);
  (void)write_file_atomic(dir / kAutostartOffFile, "off\n");
  // Without a home folder there is no entry that could start the app.
  if (!entry) return {};
  // An entry that stays would still start the app: that is a failure, never
  // a quiet "off".
  return remove_if_present(*entry);
}

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe;
}

std::expected<void, std::string> autostart_set(bool on) {
  const auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  return write_autostart(app_data_dir(), *exe, on);
}

}  // namespace korva
