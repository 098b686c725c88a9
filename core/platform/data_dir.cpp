#include "core/platform/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korva {
namespace {

// A variable that is unset or empty gives nothing: an empty base folder would
// turn the data folder into one relative to wherever the service was started.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// Names only Korva gives entries of its data folder; one of them is enough to
// call the folder Korva's. The desktop app's own small files count: the app
// may well be opened before the service ever started. "webview" is where
// earlier versions of the app kept the page's storage.
constexpr const char* kKorvaEntries[] = {
    "owner.key",    "owner.pub",        "rules.signed.json", "daemon.token",  "daemon.json", "connector.token",
    "log.db",       "asks.db",          "korvad.log",        "korvad-crash.txt", "supervisor.pid", "agents.json",
    "backups",      "backups-restored", "lineage.db",        "team.json",
    "korvad-run.lock", "korvad-supervisor.lock", "korva-setup.lock",
    "app-quit-paused", "autostart.off", "signin-notice.off", "signin-notice.last", "webview",
};

}  // namespace

std::optional<std::string> foreign_data_dir_reason(const std::filesystem::path& dir) {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir, ec);
    if (ec) {
      // A missing folder is made; anything else in the way is named. A
      // folder that another set-up made since the listing was tried is
      // listed again.
      std::error_code status_ec;
      const auto status = std::filesystem::symlink_status(dir, status_ec);
      if (!std::filesystem::exists(status)) return std::nullopt;
      if (attempt == 0 && std::filesystem::is_directory(status)) continue;
      return dir.string() + " is not a folder Korva can use as its data folder";
    }
    bool any = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      any = true;
      const std::string name = it->path().filename().string();
      for (const char* ours : kKorvaEntries) {
        if (name == ours) return std::nullopt;
      }
    }
    if (!any) return std::nullopt;
    return dir.string() + " is not a Korva data folder: it holds other files and none of Korva's. "
                          "Choose another folder: set KORVA_HOME, or give korva --home DIR";
  }
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Sets the modes inside an open folder; `depth` stops a folder nested
// without end from taking the start with it.
void make_entries_private(int dfd, int depth) {
  DIR* listing = ::fdopendir(::dup(dfd));
  if (listing == nullptr) return;
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self) continue;
    if (S_ISREG(st.st_mode)) {
      // AT_SYMLINK_NOFOLLOW: an entry swapped for a link meanwhile is not
      // followed to whatever it names.
      if ((st.st_mode & 07777) != 0600) (void)::fchmodat(dfd, entry->d_name, 0600, AT_SYMLINK_NOFOLLOW);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      if ((st.st_mode & 07777) != 0700) (void)::fchmod(sub, 0700);
      if (depth > 0) make_entries_private(sub, depth - 1);
      ::close(sub);
    }
  }
  ::closedir(listing);
}

}  // namespace

std::expected<void, std::string> make_folder_private(const std::filesystem::path& dir) {
  // The folder itself may be reached through a link the person made; what
  // counts is whose it is.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dfd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(dir.string() + " cannot be made private: " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    const int err = errno;
    ::close(dfd);
    return std::unexpected(dir.string() + " cannot be made private: " + std::strerror(err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(dfd);
    return std::unexpected(dir.string() + " (mode " + mode_text(st.st_mode) +
                           ") belongs to another account; Korva keeps its files only in a folder of the account "
                           "that runs it");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) != 0) {
    const int err = errno;
    ::close(dfd);
    return std::unexpected(dir.string() + " (mode " + mode_text(st.st_mode) + ") cannot be made private: " +
                           std::strerror(err));
  }
  make_entries_private(dfd, 4);
  ::close(dfd);
  return {};
}

std::filesystem::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  // Services started without a login environment still have a home folder in
  // the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path data_dir() {
  // KORVA_HOME is used as given, even when empty or relative: the person (or
  // a test) chose it on purpose.
  if (const char* home = std::getenv("KORVA_HOME")) return std::filesystem::path(home);
  return default_data_dir();
}

std::filesystem::path default_data_dir() {
  std::filesystem::path base;
  if (const char* local = non_empty_env("LOCALAPPDATA")) {
    base = local;
  } else if (const char* xdg = non_empty_env("XDG_DATA_HOME");
             xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    // The XDG rules say a relative XDG_DATA_HOME is to be ignored.
    base = xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  return base / "Halvion" / "Korva";
}

std::filesystem::path config_home_dir() {
  if (const char* xdg = non_empty_env("XDG_CONFIG_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    return xdg;
  }
  // A relative home would put the folder wherever the program was started.
  const std::filesystem::path home = home_dir();
  if (!home.is_absolute()) return {};
  return home / ".config";
}

}  // namespace korva
