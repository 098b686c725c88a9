/*
 * Checks how the data folder is chosen, judged and made private, against real temporary folders
 * and a changed environment. The path tests set every variable the lookup may read, so the
 * machine's own settings cannot decide a result. The folder tests then feed directories in
 * different states to foreign_data_dir_reason and make_folder_private and read back the reason or
 * the modes. One test races a second thread against the look, and the last needs root, so it is
 * skipped for ordinary accounts.
 */
#include "core/platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::EnvGuard;
using korva::testing::TempDir;

using Env = std::optional<std::string>;

TEST(DataDirTest, KorvaHomeIsUsedAsGiven) {
  TempDir dir;
  const std::string missing = (dir / "not" / "there").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, missing},
      {"relative/home", "relative/home"},
      {"", ""},
      {"/with/trailing/", "/with/trailing/"},
  };
  for (const auto& [home, expected] : cases) {
    EnvGuard korva_home("KORVA_HOME", home);
    // LOCALAPPDATA is set as a decoy: if an empty or relative KORVA_HOME were passed over, the
    // result would be /local/Halvion/Korva and the comparison would fail.
    EnvGuard local("LOCALAPPDATA", "/local");
    EXPECT_EQ(data_dir().string(), expected);
  }
  EXPECT_FALSE(fs::exists(dir / "not"));  // computing the path creates nothing
}

TEST(DataDirTest, FallbackFolder) {
  struct Case {
    Env local_app_data, xdg_data_home, home;
    std::string expected;
  };
  // Each row takes away or spoils one more source, in the order the lookup tries them. In the last
  // row "rel/xdg" is not empty but is relative, so the base becomes /home/u/.local/share.
  const Case cases[] = {
      {"/local", "/xdg", "/home/u", "/local/Halvion/Korva"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/Halvion/Korva"},
      {"", "/xdg", "/home/u", "/xdg/Halvion/Korva"},  // empty counts as unset
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Halvion/Korva"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/Halvion/Korva"},
      {std::nullopt, "rel/xdg", "/home/u", "/home/u/.local/share/Halvion/Korva"},  // relative ignored
  };
  for (const Case& c : cases) {
    EnvGuard korva_home("KORVA_HOME", std::nullopt);
    EnvGuard local("LOCALAPPDATA", c.local_app_data);
    EnvGuard xdg("XDG_DATA_HOME", c.xdg_data_home);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.expected);
    EXPECT_EQ(default_data_dir().string(), c.expected);
  }
}

TEST(DataDirTest, FallbackNeverUsesTheTemporaryFolder) {
  EnvGuard korva_home("KORVA_HOME", std::nullopt);
  EnvGuard local("LOCALAPPDATA", std::nullopt);
  EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
  EnvGuard home("HOME", std::nullopt);
  EnvGuard tmp("TMPDIR", "/tmp");
  // Without HOME the user database gives the home folder.
  const fs::path dir = data_dir();
  // An account with no entry in the user database leaves home_dir() empty, and the result is then
  // the relative .local/share/Halvion/Korva. Only the absolute check depends on the entry; the
  // checks below hold either way.
  if (::getpwuid(::getuid()) != nullptr) {
    EXPECT_TRUE(dir.is_absolute()) << dir;
  }
  EXPECT_EQ(dir.filename(), "Korva");
  EXPECT_FALSE(dir.string().starts_with("/tmp")) << dir;
}

TEST(DataDirTest, KorvaHomeSetDoesNotNeedTheFallback) {
  EnvGuard korva_home("KORVA_HOME", "/srv/korva");
  EnvGuard local("LOCALAPPDATA", "/local");
  // default_data_dir() does not look at KORVA_HOME; only data_dir() does.
  EXPECT_EQ(default_data_dir().string(), "/local/Halvion/Korva");
}

TEST(DataDirTest, OnlyAMissingEmptyOrKorvasOwnFolderIsTakenAsADataFolder) {
  TempDir root;
  const auto folder_with = [&](const std::string& name, const std::vector<std::string>& entries) {
    const std::filesystem::path dir = root / name;
    std::filesystem::create_directories(dir);
    for (const std::string& entry : entries) korva::testing::write_file(dir / entry, "x");
    return dir;
  };
  // One known name is enough, so owner.key beside notes.txt passes. Names are compared whole, so
  // owner.key.bak counts as a stranger's file.
  const struct {
    std::filesystem::path dir;
    bool foreign;
  } cases[] = {
      {root / "missing", false},
      {folder_with("empty", {}), false},
      {folder_with("used", {"owner.key", "notes.txt"}), false},
      {folder_with("service-only", {"korvad.log"}), false},
      // The desktop app opened before the service ever started.
      {folder_with("app-only", {"signin-notice.last"}), false},
      {folder_with("app-quit", {"app-quit-paused", "autostart.off"}), false},
      {folder_with("thesis", {"thesis.tex", "figures.pdf"}), true},
      {folder_with("near-miss", {"owner.key.bak"}), true},
  };
  for (const auto& c : cases) {
    const auto reason = foreign_data_dir_reason(c.dir);
    EXPECT_EQ(reason.has_value(), c.foreign) << c.dir;
    if (reason) EXPECT_TRUE(reason->starts_with(c.dir.string() + " is not a Korva data folder")) << *reason;
  }
  // A folder where an earlier app kept the page's storage is the app's too.
  std::filesystem::create_directories(root / "old-app" / "webview" / "cache");
  // Only the name of a top-level entry is compared, not its kind, so a directory called webview
  // counts as much as a file would.
  EXPECT_FALSE(foreign_data_dir_reason(root / "old-app").has_value());
  // A file where the folder should be is named too.
  korva::testing::write_file(root / "plain", "x");
  // Listing a plain file fails, and the status check then finds something that exists but is no
  // directory. That gives this second wording, not the one about other files.
  EXPECT_EQ(foreign_data_dir_reason(root / "plain").value_or(""),
            (root / "plain").string() + " is not a folder Korva can use as its data folder");
}

// Set-ups started at once: one makes the folder while another looks at it.
// A folder that appears between the look's steps is a folder, never
// something in the way.
TEST(DataDirTest, AFolderMadeByAnotherSetUpMeanwhileIsTakenAsADataFolder) {
  TempDir root;
  const fs::path dir = root / "data";
  // Counts failures so that the first one ends the rounds instead of repeating the same message up
  // to 3000 times.
  int named = 0;
  for (int round = 0; round < 3000 && named == 0; ++round) {
    fs::remove_all(dir);
    // The maker spins on this flag, so the creation and the first looks start close together. The
    // window is narrow: the listing must fail before the folder exists and the status check must
    // come after.
    std::atomic<bool> go{false};
    std::thread maker([&] {
      while (!go.load()) {
      }
      fs::create_directory(dir);
    });
    go.store(true);
    for (int i = 0; i < 20; ++i) {
      if (const auto reason = foreign_data_dir_reason(dir)) {
        ADD_FAILURE() << *reason;
        ++named;
        // Leaves only the inner loop, so the join below is still reached; destroying a joinable
        // std::thread would end the program.
        break;
      }
    }
    // Joined before the next round removes the folder, and before the flag the thread holds by
    // reference goes out of scope.
    maker.join();
  }
}

unsigned mode_of(const fs::path& path) {
  // lstat reports on a link itself, not on its target. The mask keeps the set-id and sticky bits,
  // so a stray one would show in the comparison.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataDirTest, AFolderMadeBeforehandIsMadePrivateWithEverythingInIt) {
  for (const unsigned made_with : {0755u, 0777u}) {
    SCOPED_TRACE(made_with);
    TempDir parent;
    TempDir outside;
    const fs::path dir = parent / "Korva";
    fs::create_directory(dir);
    // Set explicitly because the umask trims the mode at creation: with 022, a requested 0777
    // would come out as 0755.
    fs::permissions(dir, fs::perms(made_with));
    korva::testing::write_file(dir / "log.db", "x");
    korva::testing::write_file(dir / "agents.json", "{}");
    fs::create_directory(dir / "backups");
    fs::permissions(dir / "backups", fs::perms(0755));
    korva::testing::write_file(dir / "backups" / "old.json", "{}");
    fs::permissions(dir / "log.db", fs::perms(0644));
    fs::permissions(dir / "agents.json", fs::perms(0666));
    fs::permissions(dir / "backups" / "old.json", fs::perms(0644));
    // A link out of the folder: what it names is not the folder's to change.
    korva::testing::write_file(outside / "theirs", "x");
    fs::permissions(outside / "theirs", fs::perms(0644));
    // The link bears one of Korva's own names, so the name alone must not get its target changed
    // to 0600.
    fs::create_symlink(outside / "theirs", dir / "rules.signed.json");

    ASSERT_TRUE(make_folder_private(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "log.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "agents.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "backups"), 0700u);
    EXPECT_EQ(mode_of(dir / "backups" / "old.json"), 0600u);
    EXPECT_EQ(mode_of(outside / "theirs"), 0644u);
  }
  // A missing folder needs nothing.
  TempDir none;
  EXPECT_TRUE(make_folder_private(none / "missing"));
}

TEST(DataDirTest, AFolderOfAnotherAccountIsRefusedByPathAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
  TempDir parent;
  const fs::path dir = parent / "theirs";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Ownership is checked before any mode is set, so the refusal must leave the folder at 0755, as
  // the last check confirms.
  auto refused = make_folder_private(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(dir.string()), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("0755"), std::string::npos) << refused.error();
  EXPECT_EQ(mode_of(dir), 0755u);
}

}  // namespace
}  // namespace korva
