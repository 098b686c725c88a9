#include "core/action/path_class.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::EnvGuard;

const char* class_name(PathClass c) {
  switch (c) {
    case PathClass::Protected: return "Protected";
    case PathClass::Persistence: return "Persistence";
    case PathClass::ProjectFile: return "ProjectFile";
    case PathClass::OrdinaryFile: return "OrdinaryFile";
  }
  return "?";
}

TEST(PathClass, PathKeys) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann\\..\\Bob\\", "c:/users/bob"},
      {"c:\\..", "c:"},
      {"C:\\", "c:"},
      {"/tmp//x/./y", "/tmp/x/y"},
      {"/", ""},
      {"", ""},
      {"  D:\\Work\\Repo  ", "d:/work/repo"},
      {"../a", "a"},                 // nothing to climb above
      {"/../a", "/a"},
      {"c:/a/../../b", "c:/b"},      // never above the drive
      {"a/b/..", "a"},
      {"C:\\A\\.\\\\B\\", "c:/a/b"},
      {"\xc3\x84RGER/\xc3\x9c\x62", "\xc3\xa4rger/\xc3\xbc\x62"},  // ÄRGER/Üb, full Unicode lower-casing
      {"\\\\server\\share\\x", "/server/share/x"},  // empty parts go, the leading slash is one
  };
  for (const Case& c : cases) EXPECT_EQ(path_key(c.text), c.key) << c.text;
}

TEST(PathClass, NormalizePartsKeepsCaseAndLeadingSlash) {
  EXPECT_EQ(normalize_parts("C:/Work/App/../Src"), "C:/Work/Src");
  EXPECT_EQ(normalize_parts("/"), "/");
  EXPECT_EQ(normalize_parts("C:/.."), "C:");
  EXPECT_EQ(normalize_parts("x/../../y"), "y");
}

TEST(PathClass, WithinAndInProject) {
  EXPECT_TRUE(is_within("c:/proj", "c:/proj"));
  EXPECT_TRUE(is_within("c:/proj/a", "c:/proj"));
  EXPECT_TRUE(is_within("c:/proj/a", "c:/proj/"));
  EXPECT_FALSE(is_within("c:/project", "c:/proj"));
  EXPECT_FALSE(is_within("c:/pro", "c:/proj"));
  const std::vector<std::string> roots = {"d:/a", "c:/proj"};
  EXPECT_TRUE(in_project("c:/proj/src/x", roots));
  EXPECT_FALSE(in_project("c:/other", roots));
  EXPECT_FALSE(in_project("c:/proj", std::vector<std::string>{}));
}

TEST(PathClass, SecretFiles) {
  const char* secret[] = {"id_rsa.pub",  "prod.env",        ".env.local",         "C:\\Users\\a\\.ssh\\config",
                          ".env",        "x/.ENV",          "server.PEM",         "vault.kdbx",
                          ".npmrc",      "~/.netrc",        "credentials.json",   "C:\\Users\\a\\.aws\\credentials",
                          "tls.key",     "id_ed25519",      "/home/a/.gnupg/pubring.kbx"};
  for (const char* p : secret) EXPECT_TRUE(is_secret_file(p)) << p;
  const char* plain[] = {"env.txt", "environment", "notes.key.txt", "C:\\sshx\\config", "keys/readme.md", ""};
  for (const char* p : plain) EXPECT_FALSE(is_secret_file(p)) << p;
}

TEST(PathClass, NameListsAndPersistenceFolders) {
  EXPECT_TRUE(is_startup_file(".zshrc"));
  EXPECT_TRUE(is_startup_file("microsoft.powershell_profile.ps1"));
  EXPECT_FALSE(is_startup_file(".bashrc.bak"));
  EXPECT_TRUE(is_protected_file_name("bridge-state.json"));
  EXPECT_FALSE(is_protected_file_name("bridge.json"));
  EXPECT_TRUE(is_persistence_path("/etc/crontab"));
  EXPECT_TRUE(is_persistence_path("c:/p/.git/hooks/pre-commit"));
  EXPECT_FALSE(is_persistence_path("c:/p/.git/config"));
}

// Every case runs with fixed own folders that exist only as text, so no
// fixture on disk is needed and none can fall inside the build folder.
class PathClassify : public ::testing::Test {
 protected:
  EnvGuard home_{"KORVA_HOME", "/srv/korva-test/Data"};
  EnvGuard local_{"LOCALAPPDATA", "/srv/korva-local"};
  ScopeContext full_{{"c:/proj"}, "c:/users/ann", "c:/proj/src"};
  ScopeContext empty_{};
  ScopeContext no_roots_{{}, "c:/users/ann", "c:/proj/src"};
};

TEST_F(PathClassify, Table) {
  struct Case {
    const char* word;
    int context;  // 0 full, 1 empty, 2 no roots
    PathClass expected;
  };
  constexpr PathClass P = PathClass::Protected, S = PathClass::Persistence, J = PathClass::ProjectFile,
                      O = PathClass::OrdinaryFile;
  const Case cases[] = {
      // The agents' own settings.
      {"~/.claude/settings.json", 0, P},
      {"~/.claude/settings.json", 1, P},  // unresolved, still names .claude/
      {"C:\\proj\\.claude\\settings.local.json", 0, P},
      {"D:\\other\\.claude\\settings.json", 0, S},
      {"D:\\other\\.claude\\settings.json", 2, P},
      {"D:\\other\\.claude\\hooks\\pre.sh", 0, S},
      {"C:\\Users\\Ann\\.claude\\hooks\\pre.sh", 0, P},
      {"C:\\Users\\Ann\\.claude\\agents\\a.md", 0, S},
      {"C:\\proj\\.claude\\CLAUDE.md", 0, S},
      {"C:\\Users\\Ann\\.claude\\projects\\p\\log.jsonl", 0, J},
      {"C:\\Users\\Ann\\.claude\\todos\\x.json", 0, O},
      {"C:\\proj\\.claude\\todos\\x.json", 0, J},
      {"C:\\Users\\Ann\\.claude.json", 0, P},
      {"C:\\Users\\Ann\\.openclaw\\openclaw.json", 0, P},
      {"/home/a/.openclaw/extensions/korva-guard/x.js", 0, P},
      // Unresolved words.
      {"$HOME/.bashrc", 0, S},
      {"$PROFILE", 0, S},
      {"%APPDATA%\\notes.txt", 0, O},
      {"`pwd`/daemon.token", 0, P},
      {"$X/owner.key", 0, O},  // only the two token names count when unresolved
      {"$X/halvion/korva/x", 0, P},
      {"", 0, O},
      // Relative words need the working folder.
      {"main.rs", 0, J},
      {"main.rs", 1, O},
      {"../../outside.txt", 0, O},
      {"~", 0, O},
      {"~/notes.txt", 1, O},
      // Short names cannot be expanded here, so a path through one is protected.
      {"C:\\PROGRA~1\\Tool\\x.txt", 0, P},
      {"\"C:\\Users\\ANN~1\\x\"", 0, P},
      {"progra~1", 0, J},  // no folder separator: not expanded
      // Persistence locations.
      {"C:\\proj\\.git\\hooks\\pre-push", 0, S},
      {"C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk", 0, S},
      {"/etc/cron.d/job", 0, S},
      {"/home/a/.config/systemd/user/x.service", 0, S},
      {"C:\\Users\\Ann\\.bashrc", 0, S},
      {"C:\\Users\\Ann\\Documents\\PowerShell\\Microsoft.PowerShell_profile.ps1", 0, S},
      {"C:\\Users\\Ann\\AppData\\Roaming\\Claude\\claude_desktop_config.json", 0, S},
      {"C:\\proj\\.vscode\\mcp.json", 0, S},
      {"C:\\Users\\Ann\\.cursor\\mcp.json", 0, S},
      // This system's own files.
      {"C:\\Users\\Ann\\AppData\\Local\\Halvion\\Korva\\rules.signed.json", 0, P},
      {"C:\\Program Files\\Halvion-Korva\\korvad.exe", 0, P},
      {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Halvion Korva\\x.lnk", 0, P},
      {"C:\\proj\\daemon.token", 0, P},
      {"C:\\proj\\korva.yaml", 0, P},
      {"C:\\proj\\owner.key", 0, P},
      {"C:\\proj\\bridge-key", 0, P},
      // Ordinary and project files, Windows text classified as text.
      {"C:\\proj\\src\\main.rs", 0, J},
      {"\"C:\\proj\\a b.txt\"", 0, J},
      {"'C:/PROJ/README.md'", 0, J},
      {"C:\\other\\x.txt", 0, O},
      {"/var/tmp/x", 0, O},
  };
  for (const Case& c : cases) {
    const ScopeContext& ctx = c.context == 0 ? full_ : c.context == 1 ? empty_ : no_roots_;
    EXPECT_STREQ(class_name(classify_path(c.word, ctx)), class_name(c.expected))
        << c.word << " (context " << c.context << ")";
  }
}

TEST_F(PathClassify, DataFolderIsProtectedHoweverSpelled) {
  const char* spellings[] = {
      "/srv/korva-test/Data/rules.signed.json",
      "/SRV/korva-test/data/../Data/x",
      "\\srv\\korva-test\\Data\\asks.db",
      "  '/srv/korva-test/Data'  ",
      "/srv/./korva-test//Data/",
      "/srv/korva-local/Halvion/Korva/x",  // the default data folder too
  };
  for (const char* w : spellings) EXPECT_EQ(classify_path(w, empty_), PathClass::Protected) << w;
  EXPECT_EQ(classify_path("/srv/korva-test/Database/x", empty_), PathClass::OrdinaryFile);
}

TEST_F(PathClassify, OwnFolderListFollowsTheEnvironmentAtOnce) {
  EXPECT_EQ(classify_path("/srv/elsewhere/x", empty_), PathClass::OrdinaryFile);
  EnvGuard moved("KORVA_HOME", "/srv/elsewhere");
  EXPECT_EQ(classify_path("/srv/elsewhere/x", empty_), PathClass::Protected);
}

TEST_F(PathClassify, ShortOwnFolderKeysAreDropped) {
  // A data folder of "/" would otherwise make every path protected.
  EnvGuard root("KORVA_HOME", "/");
  EnvGuard tiny("LOCALAPPDATA", "/a");
  const std::vector<std::string> keys = own_folder_keys();
  for (const std::string& k : keys) EXPECT_GE(k.size(), 4u) << k;
  EXPECT_EQ(classify_path("/var/tmp/x", empty_), PathClass::OrdinaryFile);
}

TEST_F(PathClassify, RunningProgramFolderIsProtected) {
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string inside = (exe.parent_path() / "some-file.txt").string();
  EXPECT_EQ(classify_path(inside, empty_), PathClass::Protected);
  EXPECT_EQ(classify_path(exe.string(), empty_), PathClass::Protected);
}

TEST_F(PathClassify, SafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (classify_path("C:\\proj\\.git\\hooks\\x", full_) != PathClass::Persistence) ++wrong[t];
        if (classify_path("/etc/cron.d/x", full_) != PathClass::Persistence) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace korva
