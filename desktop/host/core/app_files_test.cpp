// The application's files in the shared data folder, the sign-in notice's
// once-per-boot rule, and the autostart entry. Every test works in temporary
// HOME, XDG and data folders.

#include "desktop/host/core/app_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform/data_dir.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AppFilesTest : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path dir_ = temp_ / "data";
  EnvGuard korva_home_{"KORVA_HOME", dir_.string()};
  EnvGuard home_{"HOME", (temp_ / "home").string()};
  EnvGuard xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(AppFilesTest, DataFolderIsTheServicesAndFilesLieDirectlyInIt) {
  EXPECT_EQ(app_data_dir(), dir_);
  {
    // KORVA_HOME is used raw: blanks and all.
    EnvGuard raw("KORVA_HOME", " " + dir_.string() + " ");
    EXPECT_EQ(app_data_dir(), fs::path(" " + dir_.string() + " "));
  }
  {
    EnvGuard unset("KORVA_HOME", std::nullopt);
    EnvGuard local("LOCALAPPDATA", (temp_ / "local").string());
    EXPECT_EQ(app_data_dir(), temp_ / "local" / "Halvion" / "Korva");
    EXPECT_EQ(app_data_dir(), data_dir());
  }
  {
    // With nothing set, the per-user folder: never the shared temporary one.
    EnvGuard unset("KORVA_HOME", std::nullopt);
    EnvGuard local("LOCALAPPDATA", std::nullopt);
    EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(app_data_dir(), temp_ / "home" / ".local" / "share" / "Halvion" / "Korva");
  }
  ASSERT_TRUE(signin_notice_set(false).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "signin-notice.off"), "off\n");
  EXPECT_EQ(daemon_json_path(dir_), dir_ / "daemon.json");
  EXPECT_EQ(daemon_token_path(dir_), dir_ / "daemon.token");
}

TEST_F(AppFilesTest, PageStorageLivesInThePerUserStateAndCacheFoldersNotTheDataFolder) {
  {
    EnvGuard state("XDG_STATE_HOME", (temp_ / "state").string());
    EnvGuard cache("XDG_CACHE_HOME", (temp_ / "cache").string());
    const auto dirs = webview_dirs();
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->data, temp_ / "state" / "Halvion" / "Korva" / "webview");
    EXPECT_EQ(dirs->cache, temp_ / "cache" / "Halvion" / "Korva" / "webview");
  }
  {
    // Unset or relative variables give the home folder's defaults.
    EnvGuard state("XDG_STATE_HOME", std::nullopt);
    EnvGuard cache("XDG_CACHE_HOME", "relative/cache");
    const auto dirs = webview_dirs();
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->data, temp_ / "home" / ".local" / "state" / "Halvion" / "Korva" / "webview");
    EXPECT_EQ(dirs->cache, temp_ / "home" / ".cache" / "Halvion" / "Korva" / "webview");
    EXPECT_FALSE(dirs->data.string().starts_with(app_data_dir().string()));
  }
  {
    // With no absolute home and no variables there is no place for it.
    EnvGuard state("XDG_STATE_HOME", std::nullopt);
    EnvGuard cache("XDG_CACHE_HOME", std::nullopt);
    EnvGuard home("HOME", "relative-home");
    EXPECT_FALSE(webview_dirs().has_value());
  }
}

TEST_F(AppFilesTest, QuitPausedMarkerCountsByPresence) {
  const fs::path nested = dir_ / "a" / "b";
  EXPECT_FALSE(quit_paused_marked(nested));
  ASSERT_TRUE(mark_quit_paused(nested).has_value());
  EXPECT_EQ(testing::read_file(nested / "app-quit-paused"), "1");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_TRUE(quit_paused_marked(nested));
  ASSERT_TRUE(clear_quit_paused(nested).has_value());
  EXPECT_FALSE(quit_paused_marked(nested));
  EXPECT_TRUE(clear_quit_paused(nested).has_value());
  // Any content counts: only the file's presence is looked at.
  testing::write_file(nested / "app-quit-paused", "");
  EXPECT_TRUE(quit_paused_marked(nested));
}

TEST_F(AppFilesTest, SigninNoticeSwitch) {
  // On with no marker is fine; the folder need not exist.
  EXPECT_TRUE(signin_notice_set(dir_, true).has_value());
  EXPECT_TRUE(signin_notice_get(dir_));
  ASSERT_TRUE(signin_notice_set(dir_, false).has_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(testing::read_file(dir_ / "signin-notice.off"), "off\n");
  EXPECT_FALSE(signin_notice_get(dir_));
  // Any content counts as off.
  testing::write_file(dir_ / "signin-notice.off", "on");
  EXPECT_FALSE(signin_notice_get(dir_));
  ASSERT_TRUE(signin_notice_set(dir_, true).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "signin-notice.off"));
  EXPECT_TRUE(signin_notice_get(dir_));
}

TEST_F(AppFilesTest, SigninNoticeSwitchFailuresGiveTheSystemsText) {
  // A folder in the marker's place cannot be deleted as a file.
  fs::create_directories(dir_ / "signin-notice.off" / "x");
  EXPECT_EQ(signin_notice_set(dir_, true).error(), system_text(EISDIR));
  // A data folder that is a file cannot take the marker.
  const fs::path file_folder = temp_ / "plain-file";
  testing::write_file(file_folder, "x");
  EXPECT_EQ(signin_notice_set(file_folder, false).error(), system_text(ENOTDIR));
}

TEST(BootKey, FiveMinuteSlotOfTheStart) {
  EXPECT_EQ(boot_key(3000, 599), "boot-8");
  EXPECT_EQ(boot_key(3000, 600), "boot-8");
  EXPECT_EQ(boot_key(3000, 601), "boot-7");
  EXPECT_EQ(boot_key(10, 20), "boot-0");  // an uptime beyond now counts as a start at 0
  EXPECT_EQ(boot_key(UINT64_MAX, 0), "boot-" + std::to_string(UINT64_MAX / 300));
}

TEST_F(AppFilesTest, NoticeIsDueOncePerStartOfTheComputer) {
  const fs::path last = dir_ / "signin-notice.last";
  EXPECT_TRUE(notice_due_for_boot(dir_, true, 3000, 599));
  EXPECT_EQ(testing::read_file(last), "boot-8");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_FALSE(notice_due_for_boot(dir_, true, 3000, 599));
  EXPECT_EQ(testing::read_file(last), "boot-8");
}

TEST_F(AppFilesTest, NoticeRulesAgainstTheStoredKey) {
  struct Case {
    std::optional<std::string> stored;  // none: no file
    bool hidden;
    std::uint64_t uptime;
    bool due;
    std::optional<std::string> after;  // none: no file afterwards
  };
  // now 3000 throughout: uptime 599 gives boot-8.
  const std::vector<Case> cases = {
      {std::nullopt, false, 900, true, "boot-7"},  // a start by hand within 900 s
      {std::nullopt, false, 901, false, std::nullopt},  // later by hand: nothing written
      {std::nullopt, true, 901, true, "boot-6"},  // at sign-in, however late
      {"boot-8\n", true, 599, false, "boot-8\n"},  // a line break after the key counts as equal
      {"  boot-8  ", true, 599, false, "  boot-8  "},
      {"boot-7", true, 599, false, "boot-7"},  // one slot either way is the same start
      {"boot-9", true, 599, false, "boot-9"},
      {"boot-+8", true, 599, false, "boot-+8"},
      {"boot-008", true, 599, false, "boot-008"},
      {"boot-6", true, 599, true, "boot-8"},  // two slots away: a new start
      {"boot-10", true, 599, true, "boot-8"},
      {"boot-", true, 599, true, "boot-8"},
      {"boot-abc", true, 599, true, "boot-8"},
      {"boot-8x", true, 599, true, "boot-8"},
      {"Boot-8", true, 599, true, "boot-8"},
      {"boot- 8", true, 599, true, "boot-8"},
      {"boot-9223372036854775807", true, 599, true, "boot-8"},
      {"boot-9223372036854775808", true, 599, true, "boot-8"},  // beyond 64 bits: does not parse
      {"boot-\xff", true, 599, true, "boot-8"},  // not UTF-8: treated as a new start
      {"", true, 599, true, "boot-8"},
  };
  for (const Case& c : cases) {
    TempDir each;
    const fs::path dir = each / "data";
    if (c.stored) {
      fs::create_directories(dir);
      testing::write_file(dir / "signin-notice.last", *c.stored);
    }
    const std::string label = c.stored.value_or("<none>") + " uptime " + std::to_string(c.uptime);
    EXPECT_EQ(notice_due_for_boot(dir, c.hidden, 3000, c.uptime), c.due) << label;
    if (c.after) {
      EXPECT_EQ(testing::read_file(dir / "signin-notice.last"), *c.after) << label;
    } else {
      EXPECT_FALSE(fs::exists(dir / "signin-notice.last")) << label;
    }
  }
}

TEST_F(AppFilesTest, NoticeNearTheKeyRangeEnds) {
  // The key of a start at 0 is boot-0; a stored -1 is one slot away.
  fs::create_directories(dir_);
  testing::write_file(dir_ / "signin-notice.last", "boot--1");
  EXPECT_FALSE(notice_due_for_boot(dir_, true, 100, 200));
  testing::write_file(dir_ / "signin-notice.last", "boot--9223372036854775808");
  EXPECT_TRUE(notice_due_for_boot(dir_, true, 100, 200));
  EXPECT_EQ(testing::read_file(dir_ / "signin-notice.last"), "boot-0");
}

TEST_F(AppFilesTest, SwitchedOffNoticeNeitherReadsNorWritesTheLastKey) {
  ASSERT_TRUE(signin_notice_set(dir_, false).has_value());
  EXPECT_FALSE(notice_due_for_boot(dir_, true, 3000, 599));
  EXPECT_FALSE(fs::exists(dir_ / "signin-notice.last"));
  // A stored key two slots away would otherwise be rewritten.
  testing::write_file(dir_ / "signin-notice.last", "boot-1");
  EXPECT_FALSE(notice_due_for_boot(dir_, true, 3000, 599));
  EXPECT_EQ(testing::read_file(dir_ / "signin-notice.last"), "boot-1");
}

TEST_F(AppFilesTest, NoticeThatCannotBeWrittenIsNotDue) {
  const fs::path file_folder = temp_ / "plain-file";
  testing::write_file(file_folder, "x");
  EXPECT_FALSE(notice_due_for_boot(file_folder, true, 3000, 599));
  // An unreadable stored key (a folder) is a new start, and then the write fails.
  fs::create_directories(dir_ / "signin-notice.last" / "x");
  EXPECT_FALSE(notice_due_for_boot(dir_, true, 3000, 599));
}

TEST_F(AppFilesTest, DueNoticeUsesTheDataFolderAndThisBoot) {
  // The real clock and uptime: the first start in this boot is due, the
  // next is not.
  EXPECT_TRUE(signin_notice_due(true));
  const std::string key = testing::read_file(dir_ / "signin-notice.last");
  EXPECT_TRUE(key.starts_with("boot-")) << key;
  EXPECT_FALSE(signin_notice_due(true));

  // The uptime counts from the start of the computer, as /proc/uptime does.
  const std::string proc = testing::read_file("/proc/uptime");
  const double proc_uptime = std::stod(proc);
  EXPECT_NEAR(static_cast<double>(uptime_seconds()), proc_uptime, 2.0);
}

TEST(LaunchedHidden, OnlyTheExactFlag) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(launched_hidden(Args{"korva-app", "--hidden"}));
  EXPECT_TRUE(launched_hidden(Args{"korva-app", "x", "--hidden", "y"}));
  EXPECT_FALSE(launched_hidden(Args{"korva-app"}));
  EXPECT_FALSE(launched_hidden(Args{"korva-app", "--hidden=1", "--HIDDEN", "-hidden", " --hidden"}));
}

// ---- Autostart ------------------------------------------------------------

TEST_F(AppFilesTest, AutostartEntryLocation) {
  const fs::path home = temp_ / "home";
  EXPECT_EQ(autostart_entry_path(), home / ".config" / "autostart" / "halvion-korva-app.desktop");
  {
    EnvGuard xdg("XDG_CONFIG_HOME", (temp_ / "cfg").string());
    EXPECT_EQ(autostart_entry_path(), temp_ / "cfg" / "autostart" / "halvion-korva-app.desktop");
  }
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(autostart_entry_path(), home / ".config" / "autostart" / "halvion-korva-app.desktop");
  }
  {
    EnvGuard relative_home("HOME", "relative-home");
    EXPECT_EQ(autostart_entry_path(), std::nullopt);
    EXPECT_FALSE(autostart_get());
  }
}

TEST(AutostartEntry, ExecLineIsQuotedAndEscapedForBothLayers) {
  const auto text = autostart_entry_text("/opt/Korva App/korva-app");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Halvion Korva App\n"
            "Exec=\"/opt/Korva App/korva-app\" --hidden\n"
            "Terminal=false\n");

  struct Case {
    std::string path;
    std::optional<std::string> exec;  // none: refused
  };
  const std::vector<Case> cases = {
      {"/a\"b", R"(Exec="/a\\"b" --hidden)"},
      {"/a`b", R"(Exec="/a\\`b" --hidden)"},
      {"/a$b", R"(Exec="/a\\$b" --hidden)"},
      {"/a\\b", R"(Exec="/a\\\\b" --hidden)"},
      {"/a%b", R"(Exec="/a%%b" --hidden)"},
      {"/a%%fb", R"(Exec="/a%%%%fb" --hidden)"},
      {"/a'b;c&d|e<f>g*h?i#j(k)l~m", R"(Exec="/a'b;c&d|e<f>g*h?i#j(k)l~m" --hidden)"},
      {"/a\xffz", "Exec=\"/a\xEF\xBF\xBDz\" --hidden"},  // the display form of broken bytes
      {"/a\nExec=/bin/evil", std::nullopt},
      {"/a\rb", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = autostart_entry_text(c.path);
    if (!c.exec) {
      EXPECT_FALSE(entry.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.path;
    EXPECT_NE(entry->find("\n" + *c.exec + "\n"), std::string::npos) << *entry;
  }
}

TEST_F(AppFilesTest, AutostartOnAndOff) {
  const fs::path entry = temp_ / "home" / ".config" / "autostart" / "halvion-korva-app.desktop";
  EXPECT_FALSE(autostart_get());

  fs::create_directories(dir_);
  testing::write_file(dir_ / "autostart.off", "off\n");
  ASSERT_TRUE(write_autostart(dir_, "/opt/korva/korva-app", true).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "autostart.off"));
  EXPECT_EQ(testing::read_file(entry), *autostart_entry_text("/opt/korva/korva-app"));
  EXPECT_EQ(mode_of(entry.parent_path()), 0700u);
  EXPECT_TRUE(autostart_get());
  // Twice on leaves one entry, naming the latest path.
  ASSERT_TRUE(write_autostart(dir_, "/opt/other/korva-app", true).has_value());
  EXPECT_EQ(testing::read_file(entry), *autostart_entry_text("/opt/other/korva-app"));
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  // The content is not examined.
  testing::write_file(entry, "anything");
  EXPECT_TRUE(autostart_get());

  ASSERT_TRUE(write_autostart(dir_, "/opt/korva/korva-app", false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(testing::read_file(dir_ / "autostart.off"), "off\n");
  EXPECT_FALSE(autostart_get());
}

TEST_F(AppFilesTest, AutostartOffWithNoEntryStillWritesTheMarker) {
  ASSERT_TRUE(write_autostart(dir_, "/opt/korva/korva-app", false).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "autostart.off"), "off\n");
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(AppFilesTest, AutostartFailuresGiveTheSystemsText) {
  const fs::path autostart = temp_ / "home" / ".config" / "autostart";
  // An entry that cannot be removed is never reported as off.
  fs::create_directories(autostart / "halvion-korva-app.desktop" / "x");
  EXPECT_EQ(write_autostart(dir_, "/opt/korva/korva-app", false).error(), system_text(EISDIR));
  EXPECT_TRUE(autostart_get());
  // The marker could not be written (the data folder is a file): ignored.
  const fs::path file_folder = temp_ / "plain-file";
  testing::write_file(file_folder, "x");
  fs::remove_all(autostart);
  EXPECT_TRUE(write_autostart(file_folder, "/opt/korva/korva-app", false).has_value());
  // The entry's folder cannot be made.
  testing::write_file(temp_ / "home" / ".config" / "autostart", "x");
  EXPECT_EQ(write_autostart(dir_, "/opt/korva/korva-app", true).error(), system_text(ENOTDIR));
  // A path no Exec line can carry.
  fs::remove(autostart);
  EXPECT_EQ(write_autostart(dir_, "/opt/a\nb", true).error(), system_text(EINVAL));
  EXPECT_FALSE(autostart_get());
}

TEST_F(AppFilesTest, AutostartSetNamesThisProgram) {
  ASSERT_TRUE(autostart_set(true).has_value());
  const auto exe = own_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(testing::read_file(*autostart_entry_path()), *autostart_entry_text(*exe));
  ASSERT_TRUE(autostart_set(false).has_value());
  EXPECT_FALSE(autostart_get());
  EXPECT_EQ(testing::read_file(dir_ / "autostart.off"), "off\n");
}

}  // namespace
}  // namespace korva
