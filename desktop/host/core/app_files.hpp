#pragma once
// The application's small files in the data folder it shares with korvad,
// starting the application at sign-in, and the once-per-boot sign-in notice.
// The application keeps no settings database: marker files count by their
// existence, and every file is written whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korva {

// The folder both programs use: the core's data_dir(), computed on every call
// (KORVA_HOME raw and unchanged when set, else the per-user default).
std::filesystem::path app_data_dir();

std::filesystem::path daemon_json_path(const std::filesystem::path& dir);
std::filesystem::path daemon_token_path(const std::filesystem::path& dir);

// Where the page's browser engine keeps its storage and its cache: the
// per-user state and cache folders ($XDG_STATE_HOME, else ~/.local/state;
// $XDG_CACHE_HOME, else ~/.cache), each joined with Halvion/Korva/webview.
// Never the data folder, which holds only what the service knows. None when
// neither the variable is absolute nor a home folder is known.
struct WebViewDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};
std::optional<WebViewDirs> webview_dirs();

inline constexpr std::string_view kQuitPausedFile = "app-quit-paused";
inline constexpr std::string_view kAutostartOffFile = "autostart.off";
inline constexpr std::string_view kSigninNoticeOffFile = "signin-notice.off";
inline constexpr std::string_view kSigninNoticeLastFile = "signin-notice.last";

// The marker left by quitting while the service was paused: it holds "1" and
// only its presence counts. Writing makes the folder (0700) when missing.
std::expected<void, std::string> mark_quit_paused(const std::filesystem::path& dir);
bool quit_paused_marked(const std::filesystem::path& dir);
// Removes the marker; a marker that is not there is fine.
std::expected<void, std::string> clear_quit_paused(const std::filesystem::path& dir);

// ---- Sign-in notice ----------------------------------------------------

// True unless signin-notice.off exists; a failure to look counts as absent.
bool signin_notice_get(const std::filesystem::path& dir);
bool signin_notice_get();

// On removes signin-notice.off (absent is fine); off writes "off\n" to it.
// Other failures give the system's text.
std::expected<void, std::string> signin_notice_set(const std::filesystem::path& dir, bool on);
std::expected<void, std::string> signin_notice_set(bool on);

// The boot key of a start of the computer: "boot-" and the five-minute slot
// of Unix time in which it started.
std::string boot_key(std::uint64_t now, std::uint64_t uptime);

// Whether the notice is due now, writing the boot key when it is. The clock
// and the uptime come from the caller so tests choose them.
bool notice_due_for_boot(const std::filesystem::path& dir, bool launched_hidden, std::uint64_t now,
                         std::uint64_t uptime);

// True when any argument is exactly "--hidden".
bool launched_hidden(std::span<const std::string> args);

// Seconds since the computer started, time asleep included.
std::uint64_t uptime_seconds();

// notice_due_for_boot on the data folder with the real clock and uptime.
bool signin_notice_due(bool launched_hidden);

// ---- Autostart -----------------------------------------------------------

// $XDG_CONFIG_HOME/autostart/halvion-korva-app.desktop, with ~/.config in
// place of a variable that is unset or not absolute. None when no home
// folder is known.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's whole text for the given executable: the path quoted and
// escaped for the Exec key, followed by " --hidden". None when the path holds
// a control character, which no Exec line can carry safely.
std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable);

// True exactly when the entry exists; its content is not examined.
bool autostart_get();

// On: removes autostart.off (failures ignored) and writes the entry. Off:
// writes "off\n" to autostart.off (failures ignored) and removes the entry;
// an entry that is not there is success. Failures give the system's text.
std::expected<void, std::string> write_autostart(const std::filesystem::path& dir,
                                                 const std::filesystem::path& executable, bool on);

// write_autostart on the data folder with this program's own path.
std::expected<void, std::string> autostart_set(bool on);

// The running program's own path (/proc/self/exe), or the system's text.
std::expected<std::filesystem::path, std::string> own_executable();

}  // namespace korva
