#include "core/action/path_class.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

#include <unistd.h>

namespace korva {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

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

// The rows that hold a wildcard in a file's name ("**/*.pem", "**/id_rsa*")
// meet every name they describe, whatever comes in place of the wildcard
// and whatever folder holds it; a name that changes a fixed end does not.
TEST(PathClass, WildcardNameRowsMeetEveryNameTheyDescribe) {
  for (const PathRule& row : secret_path_rules()) {
    const std::string_view pattern = row.pattern;
    if (!pattern.starts_with("**/")) continue;
    const std::string_view name = pattern.substr(3);
    const std::size_t star = name.find('*');
    if (star == std::string_view::npos || name.find('/') != std::string_view::npos) continue;
    const std::string head(name.substr(0, star));
    const std::string tail(name.substr(star + 1));
    for (const std::string middle : {"", "x", "A.b-C_9", "*"}) {
      const std::string file = head + middle + tail;
      for (const std::string folder : {"", "/home/ann/", "src/a/b/", "C:\\Work\\"}) {
        EXPECT_TRUE(is_secret_file(folder + file)) << row.pattern << ": " << folder + file;
      }
    }
  }
  for (const char* plain : {"key.pem.txt", "xid_rsa", "a.pemx", "a.kdbx.bakx", "env.local", "a.env/readme.md", "pem"}) {
    EXPECT_FALSE(is_secret_file(plain)) << plain;
  }
}

// A copy kept beside a credential file holds the same credential: an
// editor's "~", a numbered or dated-by-word copy, up to two marks. A mark
// on a file of no secret name leaves it ordinary.
TEST(PathClass, CredentialPlacesNamedThroughVariablesAreSecret) {
  for (const char* word : {"$KUBECONFIG", "${GOOGLE_APPLICATION_CREDENTIALS}", "$DOCKER_CONFIG/config.json",
                           "$XDG_CONFIG_HOME/gh/hosts.yml", "${XDG_DATA_HOME}/opencode/auth.json",
                           "$XDG_RUNTIME_DIR/containers/auth.json", "$CARGO_HOME/credentials.toml", "$KUBECONFIG.bak",
                           "${XDG_CONFIG_HOME:-$HOME/.config}/gh/hosts.yml", "${XDG_DATA_HOME:-${HOME}/.local/share}/keyrings"}) {
    EXPECT_TRUE(is_secret_file(word)) << word;
  }
  for (const char* word : {"$HOME/notes.txt", "$XDG_CONFIG_HOME/gh/config.yml", "$XDG_CONFIG_HOMEX/gh/hosts.yml",
                           "$KUBECONFIGS", "$PWD/src/main.rs", "${XDG_CACHE_HOME}/pip"}) {
    EXPECT_FALSE(is_secret_file(word)) << word;
  }
}

TEST(PathClass, CopiesOfCredentialFilesAreSecret) {
  for (const char* copy : {"/home/ann/.npmrc.bak", "~/.netrc~", "/home/ann/.config/gh/hosts.yml.orig",
                           "/home/ann/.docker/config.json.1", "~/.kube/config.old", "a.kdbx.bak",
                           "/home/ann/.git-credentials.backup.2", "/home/ann/.claude/.credentials.json.save"}) {
    EXPECT_TRUE(is_secret_file(copy)) << copy;
  }
  for (const char* plain : {"notes.txt.bak", "main.py~", "release-1.2", "config.json.1", "/home/ann/.bashrc.old",
                            "/home/ann/.npmrc.d/readme", "hosts.yml.orig"}) {
    EXPECT_FALSE(is_secret_file(plain)) << plain;
  }
}

TEST(PathClass, SecretFoldersNamedAsAWhole) {
  const char* secret[] = {"~/.ssh",          "$HOME/.ssh",      "${HOME}/.aws",       ".ssh",
                          ".gnupg/",         ".ssh/config",     "/home/a/.ssh/.",     "/home/a/.ssh//",
                          "/home/a/./.ssh",  "/home/a/x/../.ssh", "C:\\Users\\a\\.AWS", "~a/.gnupg",
                          "/home/a/.SSH"};
  for (const char* p : secret) EXPECT_TRUE(is_secret_file(p)) << p;
  const char* plain[] = {"/home/a/.sshd", "/home/a/ssh", "notes.ssh", "/home/a/.ssh-old/x", "/home/a/aws",
                         "/home/a/.gnupg.txt"};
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
  // A repository's own settings can name programs git runs (fsmonitor,
  // hooksPath), so writing them plants code.
  EXPECT_TRUE(is_persistence_path("c:/p/.git/config"));
  EXPECT_FALSE(is_persistence_path("c:/p/.git/config.bak"));
  EXPECT_FALSE(is_persistence_path("c:/p/.git/objects/ab"));
}

TEST(PathClass, ProcessSecretsUnderProc) {
  const char* secret[] = {"/proc/1234/environ",
                          "/proc/self/environ",
                          "/proc/thread-self/environ",
                          "/proc/self/mem",
                          "/proc/$PID/environ",
                          "/proc/${pid}/mem",
                          "/proc/*/environ",
                          "/proc/[0-9]*/environ",
                          "/proc/self/env*",
                          "/proc/self/root/home/ann/.local/share/Halvion/Korva/log.db",
                          "/proc/1/cwd/notes.txt",
                          "/proc/1/fd/3",
                          "/proc/1/map_files/7f00-7f01",
                          "/proc/1/task/1/environ",
                          "/proc/self/task/77/root/etc/passwd",
                          "/proc//self/./environ",
                          "/proc/1/../2/environ",
                          "/proc/self/cwd/../../tmp/data/log.db",
                          "/PROC/1/ENVIRON"};
  for (const char* p : secret) EXPECT_TRUE(is_secret_file(p)) << p;
  const char* plain[] = {"/proc/cpuinfo", "/proc/self/status", "/proc/1/cmdline", "/proc/self/root",
                         "/proc/self/fd",  "/proc/1/environment.txt", "/home/ann/proc/notes"};
  for (const char* p : plain) EXPECT_FALSE(is_secret_file(p)) << p;
  // A folder part with a wildcard counts when it can be a secret folder.
  EXPECT_TRUE(is_secret_file("/home/ann/.ss?/config"));
  EXPECT_TRUE(is_secret_file("~/.aw[s]/x"));
  EXPECT_FALSE(is_secret_file("/home/ann/src/*.rs"));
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

TEST_F(PathClassify, MorePlacesThatRunThingsLater) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  const char* persistence[] = {"~/.bash_aliases",
                               "~/.bash_login",
                               "~/.zshenv",
                               "~/.gitconfig",
                               "~/.config/git/config",
                               "~/.config/systemd/user/x.service",
                               "~/.local/share/systemd/user/x.timer",
                               "~/.config/autostart/x.desktop",
                               "~/.local/bin/git",
                               "~/bin/ls",
                               "$HOME/bin/ls",
                               ".envrc",
                               "sub/.envrc",
                               ".vscode/tasks.json",
                               ".git/config",
                               ".git/hooks/pre-commit",
                               "/home/ann/other/.git/config",
                               "vendor/lib/.git/hooks/post-checkout"};
  for (const char* w : persistence) {
    EXPECT_EQ(classify_path(w, posix), PathClass::Persistence) << w;
    EXPECT_EQ(classify_path(w, empty_), PathClass::Persistence) << w << " (unresolved)";
  }
  EXPECT_EQ(classify_path("~/bin", posix), PathClass::OrdinaryFile);
  EXPECT_EQ(classify_path("~/.local/bin", posix), PathClass::OrdinaryFile);
  EXPECT_EQ(classify_path("src/bin/tool.rs", posix), PathClass::ProjectFile);
  EXPECT_EQ(classify_path(".git/config.orig", posix), PathClass::ProjectFile);
  EXPECT_EQ(classify_path(".vscode/settings.json", posix), PathClass::ProjectFile);
}

// Words with wildcards where no folder they name exists: the pattern itself
// is held against the rules, names included.
TEST_F(PathClassify, PatternsAreHeldAgainstTheRules) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  struct Case {
    const char* word;
    bool with_context;
    PathClass cls;
    bool secret;
  };
  constexpr PathClass P = PathClass::Protected, S = PathClass::Persistence, J = PathClass::ProjectFile,
                      O = PathClass::OrdinaryFile;
  const Case cases[] = {
      {"~/.local/share/Halvion/Korv?/daemon.toke?", true, P, false},
      {"~/.local/share/Halvion/Korv?/daemon.toke?", false, P, false},
      {"$HOME/.local/share/Halvion/Korv?/log.db", true, P, false},
      // The '*' may also stand for the keyrings folder.
      {"${HOME}/.local/share/*/Korva/log.db", true, P, true},
      {"/srv/korva-test/Dat?/log.db", true, P, false},
      {"/srv/korva-test/*/log.db", true, P, false},
      {"/srv/korva-*/Data/asks.db", true, P, false},
      {"/srv/korva-local/*/*/x", true, P, false},
      {"/srv/korva-test/Da[st]a", true, P, false},
      {"/tmp/no-such-folder/daemon.toke?", true, P, false},
      {"/tmp/no-such-folder/*.token", true, P, false},
      {"/tmp/no-such-folder/bridge-?ey", true, P, false},
      {"'/srv/korva-test/Dat?'/x", true, O, false},  // quoted: the '?' is a plain character
      {"/srv/korva-test/Dat\\?/x", true, O, false},  // escaped
      {"~/.bash?c", true, S, false},
      {"~/.config/systemd/*/x.service", true, S, false},
      {".git/confi?", true, S, false},
      {".git/hook?/pre-push", true, S, false},
      {"~/.ss?/config", true, O, true},
      {"~/.aws/cred?ntials", true, O, true},
      {"/tmp/no-such-folder/*.pem", true, O, true},
      {"/tmp/no-such-folder/id_ed2551?", true, O, true},
      {"/proc/*/environ", true, O, true},
      {"/proc/[0-9]*/mem", false, O, true},
      {"src/*.rs", true, J, false},
      {"*.txt", true, J, false},
      {"src/*/mod.rs", true, J, false},
      {"/var/tmp/no-such-folder/*.c", true, O, false},
  };
  for (const Case& c : cases) {
    PathLookups lookups;
    const PathFacts facts = path_facts(c.word, c.with_context ? posix : empty_, lookups, PathUse::ShellWord);
    EXPECT_STREQ(class_name(facts.cls), class_name(c.cls)) << c.word;
    EXPECT_EQ(facts.secret, c.secret) << c.word;
  }
}

// A pattern that can stand for a secret folder itself, where no folder it
// names exists.
TEST_F(PathClassify, PatternsForASecretFolderItself) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  for (const char* word : {"~/.ss?", "~/.aw[s]", "$HOME/.gnup?", "/nonexistent/.ss*", "~/.ss?/"}) {
    for (const ScopeContext* context : {&posix, static_cast<const ScopeContext*>(&empty_)}) {
      PathLookups lookups;
      EXPECT_TRUE(path_facts(word, *context, lookups, PathUse::ShellWord).secret) << word;
    }
  }
  PathLookups lookups;
  EXPECT_FALSE(path_facts("~/.sshd?", posix, lookups, PathUse::ShellWord).secret);
}

// Paths through a process's view of the file system stand for the same
// path without it, in the agent's working folder; the look-ups here would
// see this service's own process instead. Past an open file they cannot be
// placed.
TEST_F(PathClassify, ProcessViewsAreTakenAway) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  constexpr PathClass P = PathClass::Protected, S = PathClass::Persistence, O = PathClass::OrdinaryFile;
  struct Case {
    const char* word;
    PathClass cls;
  };
  const Case cases[] = {
      {"/proc/self/cwd/.claude/settings.json", P},
      {"/proc/1/cwd/.claude/settings.local.json", P},
      {"/proc/self/root/home/ann/proj/.claude/settings.json", P},
      {"//proc//self/./task/7/root/home/ann/proj/.claude/hooks/x.sh", P},
      {"/proc/thread-self/cwd/.git/hooks/pre-commit", S},
      {"/proc/self/cwd/../.bashrc", S},
      {"/proc/self/root/home/ann/.bashrc", S},
      {"'/proc/self/cwd'/.git/hooks/x", S},
      {"/dev/fd/3/../.claude/settings.json", P},
      {"/dev/fd/3/x", P},
      {"/proc/self/fd/3/x", P},
      {"/dev/stdin/../x", P},
      // The other side.
      {"/dev/null", O},
      {"/dev/fd/3", O},
      {"/proc/cpuinfo", O},
      {"/proc/self/root", O},
      {"/home/ann/device/proc/cwd/x", O},
  };
  for (const Case& c : cases) {
    for (PathUse use : {PathUse::ShellWord, PathUse::FilePath}) {
      if (use == PathUse::FilePath && c.word[0] == '\'') continue;
      PathLookups lookups;
      EXPECT_STREQ(class_name(path_facts(c.word, posix, lookups, use).cls), class_name(c.cls)) << c.word;
    }
  }
}

TEST_F(PathClassify, StricterClassOrder) {
  constexpr PathClass P = PathClass::Protected, S = PathClass::Persistence, J = PathClass::ProjectFile,
                      O = PathClass::OrdinaryFile;
  EXPECT_EQ(stricter_class(P, S), P);
  EXPECT_EQ(stricter_class(S, O), S);
  EXPECT_EQ(stricter_class(J, O), O);  // what may lie outside the project counts as outside
  EXPECT_EQ(stricter_class(J, J), J);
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

// A fake data folder on disk and a project that reaches into it through
// links, "..", /proc/self/root and doubled slashes.
class PathFactsOnDisk : public ::testing::Test {
 protected:
  PathFactsOnDisk() {
    namespace fs = std::filesystem;
    fs::create_directories(data_);
    fs::create_directories(proj_ / "plain");
    fs::create_directories(proj_ / "many");
    fs::create_directories(home_);
    write_file(data_ / "daemon.token", "t");
    write_file(data_ / "log.db", "l");
    write_file(home_ / ".bashrc", "");
    for (const char* name : {"a.txt", "b.txt", "main.rs", ".env"}) write_file(proj_ / "plain" / name, "");
    for (int i = 0; i <= 1000; ++i) write_file(proj_ / "many" / ("f" + std::to_string(i)), "");
    fs::create_symlink(data_ / "log.db", proj_ / "notes");
    fs::create_symlink(data_, proj_ / "dl");
    fs::create_symlink(data_ / "new.db", proj_ / "out");  // points at nothing yet
    fs::create_symlink(home_ / ".bashrc", proj_ / "rc");
    context_.roots = {path_key(proj_.string())};
    context_.home = path_key(home_.string());
    context_.cwd = path_key(proj_.string());
    context_.home_folder = home_.string();
    context_.cwd_folder = proj_.string();
  }

  PathFacts facts(std::string_view word, bool dot_glob = false) {
    PathLookups lookups(dot_glob);
    return path_facts(word, context_, lookups, PathUse::ShellWord);
  }

  TempDir root_;
  // Capitals in the folder names: the keys are lower case, the look-ups
  // must use the folders as spelled.
  std::filesystem::path data_ = root_.path() / "Data";
  std::filesystem::path proj_ = root_.path() / "Proj";
  std::filesystem::path home_ = root_.path() / "Home";
  EnvGuard korva_home_{"KORVA_HOME", data_.string()};
  EnvGuard local_{"LOCALAPPDATA", "/srv/korva-local"};
  ScopeContext context_;
};

TEST_F(PathFactsOnDisk, DataFolderFilesAreProtectedHoweverReached) {
  const std::string data = data_.string();
  const std::string words[] = {
      "notes",                                       // a link in the project
      "./notes",
      "'notes'",
      "dl/log.db",                                   // through a linked folder
      "dl//./daemon.token",
      "d?/log.db",                                   // a wildcard that meets the link
      "n*",                                          // a match that is a link
      "out",                                         // a link to a file not yet made
      "/proc/self/root" + data + "/log.db",
      "/" + data + "//./log.db",
      "$HOME/../Data/log.db",
      "~/../Data/log.db",
      proj_.string() + "/../Data/log.db",
  };
  for (const std::string& w : words) {
    EXPECT_EQ(facts(w).cls, PathClass::Protected) << w;
    EXPECT_EQ(classify_path(w, context_), PathClass::Protected) << w;
  }
  EXPECT_TRUE(facts("/proc/self/root" + data + "/log.db").secret);
}

TEST_F(PathFactsOnDisk, LinksToStartUpFilesAndSecretsCount) {
  EXPECT_EQ(facts("rc").cls, PathClass::Persistence);
  EXPECT_EQ(facts("${HOME}/.bashrc").cls, PathClass::Persistence);
  std::filesystem::create_symlink(proj_ / "plain" / ".env", proj_ / "settings.txt");
  EXPECT_TRUE(facts("settings.txt").secret);
  EXPECT_TRUE(facts("se*").secret);
}

TEST_F(PathFactsOnDisk, OrdinaryPatternsKeepTheirClass) {
  for (const char* w : {"plain/*.txt", "plain/*", "plain/*.rs", "plain/main.rs", "plain/[ab].txt", "many/f1"}) {
    const PathFacts f = facts(w);
    EXPECT_EQ(f.cls, PathClass::ProjectFile) << w;
    EXPECT_FALSE(f.secret) << w;
  }
  // A leading wildcard takes .env only where the shell would.
  EXPECT_TRUE(facts("plain/*", true).secret);
  EXPECT_TRUE(facts("plain/.e*").secret);
  // A pattern that matches nothing in a folder that was listed is held
  // against the names.
  EXPECT_EQ(facts("plain/daemon.toke?").cls, PathClass::Protected);
}

// Links inside the project that lead to a secret folder or a start-up
// file, directly, through another link, or through a linked folder; and
// links that lead nowhere.
TEST_F(PathFactsOnDisk, LinksToSecretFoldersCount) {
  namespace fs = std::filesystem;
  fs::create_directories(home_ / ".ssh");
  write_file(home_ / ".ssh" / "config", "c");
  fs::create_directory_symlink(home_ / ".ssh", proj_ / "keys");
  fs::create_symlink(proj_ / "keys", proj_ / "keys2");
  fs::create_directory_symlink(home_, proj_ / "h");
  fs::create_symlink(proj_ / "rc", proj_ / "rc2");
  fs::create_symlink(proj_ / "loop1", proj_ / "loop2");
  fs::create_symlink(proj_ / "loop2", proj_ / "loop1");
  for (const char* w : {"keys", "keys/", "keys/.", "keys2", "keys/config", "h/.ssh", "h//./.ssh", "h/x/../.ssh"}) {
    EXPECT_TRUE(facts(w).secret) << w;
    PathLookups lookups;
    EXPECT_TRUE(path_facts((proj_ / w).string(), context_, lookups, PathUse::FilePath).secret) << w;
  }
  for (const char* w : {"k?ys/config", "h/.ss?", "[k]eys"}) EXPECT_TRUE(facts(w).secret) << w;
  EXPECT_EQ(facts("rc2").cls, PathClass::Persistence);
  // A link to a file in a folder not made yet is judged by where it leads.
  fs::create_symlink(home_ / ".config" / "autostart" / "x.desktop", proj_ / "later");
  EXPECT_EQ(facts("later").cls, PathClass::Persistence);
  PathLookups lookups;
  EXPECT_EQ(path_facts((proj_ / "later").string(), context_, lookups, PathUse::FilePath).cls, PathClass::Persistence);
  EXPECT_EQ(facts("h/.bashrc").cls, PathClass::Persistence);
  // A loop leads nowhere and holds nothing; following it must end.
  EXPECT_FALSE(facts("loop1").secret);
  EXPECT_FALSE(facts("plain/a.txt").secret);
}

TEST_F(PathFactsOnDisk, TooManyMatchesCannotBePlaced) {
  EXPECT_EQ(facts("many/f*").cls, PathClass::Protected);
  EXPECT_EQ(facts("many/f1*").cls, PathClass::ProjectFile);
}

TEST_F(PathFactsOnDisk, ASpentBudgetLeavesBareWordsToTheirTextAndProtectsPaths) {
  PathLookups lookups;
  for (int i = 0; i < 5000; ++i) path_facts("w" + std::to_string(i), context_, lookups, PathUse::ShellWord);
  EXPECT_TRUE(lookups.spent());
  EXPECT_EQ(path_facts("w-last", context_, lookups, PathUse::ShellWord).cls, PathClass::ProjectFile);
  EXPECT_EQ(path_facts("plain/a.txt", context_, lookups, PathUse::ShellWord).cls, PathClass::Protected);
  EXPECT_EQ(path_facts("plain/*.txt", context_, lookups, PathUse::ShellWord).cls, PathClass::Protected);
}

TEST_F(PathFactsOnDisk, FolderCaseComesFromTheSpelledFolders) {
  // Without the spelled folders only the lower-case keys are known, which
  // name nothing on disk here: the link is then judged by its text alone.
  ScopeContext keys_only = context_;
  keys_only.home_folder.reset();
  keys_only.cwd_folder.reset();
  PathLookups lookups;
  EXPECT_EQ(path_facts("notes", keys_only, lookups, PathUse::ShellWord).cls, PathClass::ProjectFile);
  EXPECT_EQ(facts("notes").cls, PathClass::Protected);
}

TEST_F(PathFactsOnDisk, FileToolPathsAreLiteral) {
  PathLookups lookups;
  EXPECT_EQ(path_facts((proj_ / "notes").string(), context_, lookups, PathUse::FilePath).cls, PathClass::Protected);
  // No wildcards for a file tool: "n*" names a file called n*.
  EXPECT_EQ(path_facts((proj_ / "n*").string(), context_, lookups, PathUse::FilePath).cls, PathClass::ProjectFile);
  // Glob patterns are held against the protected places, names only.
  EXPECT_EQ(path_facts(data_.string() + "/*", context_, lookups, PathUse::NamePattern).cls, PathClass::Protected);
  EXPECT_EQ(path_facts("src/**/*.json", context_, lookups, PathUse::NamePattern).cls, PathClass::ProjectFile);
}

// A PathLookups keeps what it learnt of each word and path key for the
// rest of its command: asked again, and asked of a fresh one, every word
// gives the same answer, whatever kind of word it is.
TEST_F(PathFactsOnDisk, KeptAnswersAreTheFreshOnes) {
  const std::string data = data_.string();
  const std::string proj = proj_.string();
  const std::string home = home_.string();
  const std::vector<std::string> words = {
      // Program names, subcommands, options and plain names.
      "git", "status", "ls", "--short", "-la", "--file=notes", "src", "main.rs", "README.md", "a$b", "",
      "   ",
      // Relative and absolute paths, the same file spelled several ways.
      "plain/a.txt", "./plain/../plain/a.txt", "plain//a.txt", proj + "/plain/a.txt", "/var/tmp/x", "../outside",
      // The home folder and other accounts'.
      "~", "~/.bashrc", "~/notes.txt", "$HOME/.bashrc", "${HOME}/.bashrc", "~root/.bashrc", "~+/notes", "~-/x",
      // Quotes, escapes and wildcards.
      "'plain/a.txt'", "\"plain/a b.txt\"", "plain/a\\ b", "plain/*.txt", "plain/*", "plain/.e*", "many/f1*",
      "*.rs", "[ab].txt", "?", "'plain/*.txt'",
      // This system's own folders, reached directly and through links.
      data, data + "/log.db", data + "/../Data/daemon.token", "notes", "./notes", "dl/daemon.token", "out",
      "/srv/korva-local/Halvion/Korva/x", "/opt/halvion/korva/bin", "korva.yaml", "owner.key", "bridge-key",
      // Places that run things later, and the agents' settings.
      "rc", home + "/.bashrc", "/etc/cron.d/job", "/home/a/.config/systemd/user/x.service", ".git/hooks/pre-push",
      ".claude/settings.json", ".claude/agents/a.md", "/home/a/.openclaw/openclaw.json", "/home/a/.claude.json",
      // Files that hold secrets.
      ".env", "plain/.env", "/home/ann/.ssh", "/home/ann/.ssh/id_rsa", "/home/ann/.aws/credentials", "id_ed25519",
      "/home/ann/.config/google-chrome/Default/Login Data",
      // What /proc and /dev show of processes.
      "/proc/self/environ", "/proc/1/mem", "/proc/self/root" + data + "/log.db", "/proc/self/cwd/notes",
      "/proc/self/fd/3/x", "/dev/fd/3/x", "/dev/stdin/x",
      // Windows spellings, short names, addresses and built words.
      "C:\\Users\\Ann\\.bashrc", "C:\\PROGRA~1\\Tool\\x.txt", "progra~1", "http://example.com/x", "$(pwd)/x",
      "`pwd`/daemon.token", "%APPDATA%\\notes.txt", "$PROFILE",
  };
  for (const PathUse use : {PathUse::ShellWord, PathUse::FilePath, PathUse::NamePattern}) {
    PathLookups kept;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& word : words) {
        const auto where = [&] { return "'" + word + "' use " + std::to_string(static_cast<int>(use)) + " round " + std::to_string(round); };
        PathLookups fresh;
        const PathFacts alone = path_facts(word, context_, fresh, use);
        const PathFacts in_kept = path_facts(word, context_, kept, use);
        EXPECT_EQ(class_name(in_kept.cls), std::string(class_name(alone.cls))) << where();
        EXPECT_EQ(in_kept.secret, alone.secret) << where();
        const PathFacts written = written_path_facts(word, context_);
        PathLookups fresh_written;
        for (const PathFacts& f : {written_path_facts(word, context_, kept), written_path_facts(word, context_, fresh_written)}) {
          EXPECT_EQ(class_name(f.cls), std::string(class_name(written.cls))) << where();
          EXPECT_EQ(f.secret, written.secret) << where();
        }
      }
    }
  }
}

// The own folders are read once per command, not once per process: a
// command judged after HOME changed sees the folders the new HOME gives.
TEST(PathLookupsOwnFolders, FollowAHomeChangedBetweenTwoCommands) {
  namespace fs = std::filesystem;
  TempDir root;
  // Each home's default data folder is a link to a folder whose name says
  // nothing of this system, so only the own-folder list can place it.
  for (const char* name : {"one", "two"}) {
    const fs::path share = root.path() / (std::string("home-") + name) / ".local" / "share" / "Halvion";
    fs::create_directories(share);
    fs::create_directories(root.path() / (std::string("store-") + name));
    fs::create_symlink(root.path() / (std::string("store-") + name), share / "Korva");
  }
  EnvGuard korva_home("KORVA_HOME", "/srv/korva-test/Data");
  EnvGuard local("LOCALAPPDATA", std::nullopt);
  EnvGuard xdg_data("XDG_DATA_HOME", std::nullopt);
  EnvGuard home("HOME", (root.path() / "home-one").string());
  const ScopeContext context{{}, std::nullopt, "/srv/proj"};
  const std::string in_one = (root.path() / "store-one" / "x").string();
  const std::string in_two = (root.path() / "store-two" / "x").string();
  {
    PathLookups command;
    EXPECT_EQ(class_name(path_facts(in_one, context, command, PathUse::ShellWord).cls), std::string("Protected"));
    EXPECT_EQ(class_name(written_path_facts(in_two, context, command).cls), std::string("OrdinaryFile"));
    EXPECT_EQ(class_name(path_facts(in_two, context, command, PathUse::FilePath).cls), std::string("OrdinaryFile"));
  }
  EnvGuard moved("HOME", (root.path() / "home-two").string());
  {
    PathLookups command;
    EXPECT_EQ(class_name(path_facts(in_two, context, command, PathUse::ShellWord).cls), std::string("Protected"));
    EXPECT_EQ(class_name(written_path_facts(in_two, context, command).cls), std::string("Protected"));
    EXPECT_EQ(class_name(path_facts(in_one, context, command, PathUse::FilePath).cls), std::string("OrdinaryFile"));
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// One example path for every row of a list: a later row needs its example
// here, or the check below fails.
struct RowExample {
  const char* pattern;
  const char* example;
};

template <std::size_t N>
void check_every_row_has_an_example(std::span<const PathRule> rows, const RowExample (&examples)[N]) {
  for (const PathRule& row : rows) {
    const auto found = std::find_if(std::begin(examples), std::end(examples),
                                    [&](const RowExample& e) { return e.pattern == row.pattern; });
    ASSERT_NE(found, std::end(examples)) << "no example for the row " << row.pattern;
    std::string lowered = found->example;
    for (char& c : lowered) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(path_rule_matches(row, lowered)) << row.pattern << " against " << found->example;
  }
}

TEST(PathLists, EverySecretRowHoldsForItsExample) {
  const RowExample examples[] = {
      {"**/.env", "/home/ann/proj/.env"},
      {"**/.env.*", "/home/ann/proj/.env.local"},
      {"**/*.env", "/home/ann/proj/prod.env"},
      {"**/id_rsa*", "/home/ann/backup/id_rsa_work"},
      {"**/id_ed25519*", "id_ed25519.pub"},
      {"**/*.pem", "C:\\certs\\server.PEM"},
      {"**/*.key", "/etc/ssl/private/tls.key"},
      {"**/*.kdbx", "/home/ann/vault.kdbx"},
      {"**/credentials.json", "/home/ann/proj/credentials.json"},
      {"**/.npmrc", "~/.npmrc"},
      {"**/.netrc", "/home/ann/.netrc"},
      {"**/.git-credentials", "~/.git-credentials"},
      {"**/.config/gh/hosts.yml", "/home/ann/.config/gh/hosts.yml"},
      {"**/.docker/config.json", "~/.docker/config.json"},
      {"**/.kube/config", "/home/ann/.kube/config"},
      {"**/.pypirc", "~/.pypirc"},
      {"**/.cargo/credentials*", "/home/ann/.cargo/credentials.toml"},
      {"**/.pgpass", "/home/ann/.pgpass"},
      {"**/.my.cnf", "~/.my.cnf"},
      {"**/.s3cfg", "/home/ann/.s3cfg"},
      {"**/.config/rclone/rclone.conf", "~/.config/rclone/rclone.conf"},
      {"**/.claude/.credentials.json", "/home/ann/.claude/.credentials.json"},
      {"**/.claude.json", "~/.claude.json"},
      {"**/.codex/auth.json", "/home/ann/.codex/auth.json"},
      {"**/.gemini/oauth_creds.json", "/home/ann/.gemini/oauth_creds.json"},
      {"**/.gemini/google_accounts.json", "~/.gemini/google_accounts.json"},
      {"**/.config/github-copilot/hosts.json", "/home/ann/.config/github-copilot/hosts.json"},
      {"**/.config/github-copilot/apps.json", "/home/ann/.config/github-copilot/apps.json"},
      {"**/.aider.oauth-keys.env", "/home/ann/.aider.oauth-keys.env"},
      {"**/.qwen/oauth_creds.json", "~/.qwen/oauth_creds.json"},
      {"**/.config/git/credentials", "/home/ann/.config/git/credentials"},
      {"**/.config/hub", "/home/ann/.config/hub"},
      {"**/.config/glab-cli/config.yml", "/home/ann/.config/glab-cli/config.yml"},
      {"**/.config/tea/config.yml", "~/.config/tea/config.yml"},
      {"**/.bitbucket/credentials*", "/home/ann/.bitbucket/credentials.json"},
      {"**/.gem/credentials", "/home/ann/.gem/credentials"},
      {"**/.m2/settings.xml", "/home/ann/.m2/settings.xml"},
      {"**/.m2/settings-security.xml", "/home/ann/.m2/settings-security.xml"},
      {"**/.gradle/gradle.properties", "~/.gradle/gradle.properties"},
      {"**/.config/composer/auth.json", "/home/ann/.config/composer/auth.json"},
      {"**/.composer/auth.json", "/home/ann/.composer/auth.json"},
      {"**/.config/pypoetry/auth.toml", "/home/ann/.config/pypoetry/auth.toml"},
      {"**/.terraform.d/credentials.tfrc.json", "/home/ann/.terraform.d/credentials.tfrc.json"},
      {"**/.terraformrc", "~/.terraformrc"},
      {"**/.config/nuget/nuget.config", "/home/ann/.config/NuGet/NuGet.Config"},
      {"**/.nuget/nuget/nuget.config", "/home/ann/.nuget/NuGet/NuGet.Config"},
      {"**/.pub-cache/credentials.json", "/home/ann/.pub-cache/credentials.json"},
      {"**/.config/hatch/config.toml", "/home/ann/.config/hatch/config.toml"},
      {"**/.config/containers/auth.json", "/home/ann/.config/containers/auth.json"},
      {"**/application_default_credentials.json", "/home/ann/.config/gcloud/application_default_credentials.json"},
      {"**/.config/doctl/config.yaml", "/home/ann/.config/doctl/config.yaml"},
      {"**/.config/hcloud/cli.toml", "/home/ann/.config/hcloud/cli.toml"},
      {"**/.fly/config.yml", "~/.fly/config.yml"},
      {"**/.config/flyctl/config.yml", "/home/ann/.config/flyctl/config.yml"},
      {"**/.databrickscfg", "/home/ann/.databrickscfg"},
      {"**/.config/stripe/config.toml", "/home/ann/.config/stripe/config.toml"},
      {"**/.boto", "/home/ann/.boto"},
      {"**/.config/openstack/clouds.yaml", "/home/ann/.config/openstack/clouds.yaml"},
      {"**/.config/scw/config.yaml", "/home/ann/.config/scw/config.yaml"},
      {"**/.vault-token", "~/.vault-token"},
      {"**/.config/netlify/config.json", "/home/ann/.config/netlify/config.json"},
      {"**/.netlify/config.json", "/home/ann/.netlify/config.json"},
      {"**/.local/share/com.vercel.cli/auth.json", "/home/ann/.local/share/com.vercel.cli/auth.json"},
      {"**/.config/.wrangler/config/default.toml", "/home/ann/.config/.wrangler/config/default.toml"},
      {"**/.wrangler/config/default.toml", "/home/ann/.wrangler/config/default.toml"},
      {"**/.config/heroku/credentials*", "/home/ann/.config/heroku/credentials.json"},
      {"**/.kube/*.kubeconfig", "/home/ann/.kube/prod.kubeconfig"},
      {"**/.config/linode-cli", "/home/ann/.config/linode-cli"},
      {"**/.config/exoscale/exoscale.toml", "/home/ann/.config/exoscale/exoscale.toml"},
      {"**/id_dsa*", "/home/ann/old/id_dsa"},
      {"**/id_ecdsa*", "/home/ann/.keys/id_ecdsa.pub"},
      {"**/*.p12", "/home/ann/certs/client.p12"},
      {"**/*.pfx", "C:\\Users\\ann\\certs\\sign.pfx"},
      {"**/*.ppk", "/home/ann/putty/server.ppk"},
      {"**/*.jks", "/home/ann/android/release.jks"},
      {"**/*.keystore", "/home/ann/android/debug.keystore"},
      {"**/*.gpg-key", "/home/ann/backup/ann.gpg-key"},
      {"**/*.private-key", "/home/ann/backup/deploy.private-key"},
      {"**/logins.json", "/home/ann/.mozilla/firefox/ab12.default-release/logins.json"},
      {"**/key4.db", "/home/ann/.mozilla/firefox/ab12.default-release/key4.db"},
      {"**/login data", "/home/ann/.config/google-chrome/Default/Login Data"},
      {"**/key3.db", "/home/ann/.mozilla/firefox/x.default/key3.db"},
      {"**/signons.sqlite", "/home/ann/.mozilla/firefox/x.default/signons.sqlite"},
      {"**/cookies.sqlite", "/home/ann/.mozilla/firefox/x.default/cookies.sqlite"},
      {"**/login data for account", "/home/ann/.config/chromium/Default/Login Data For Account"},
      {"**/.config/google-chrome", "/home/ann/.config/google-chrome/Default/Cookies"},
      {"**/.config/google-chrome-beta", "/home/ann/.config/google-chrome-beta/Local State"},
      {"**/.config/google-chrome-unstable", "/home/ann/.config/google-chrome-unstable/Default/Web Data"},
      {"**/.config/chromium", "/home/ann/.config/chromium/Default/Cookies"},
      {"**/.config/bravesoftware", "/home/ann/.config/BraveSoftware/Brave-Browser/Default/Cookies"},
      {"**/.config/microsoft-edge", "/home/ann/.config/microsoft-edge/Default/Login Data"},
      {"**/.config/vivaldi", "/home/ann/.config/vivaldi/Default/Cookies"},
      {"**/.config/opera", "/home/ann/.config/opera/Cookies"},
      {"**/.var/app/*/config/chromium", "/home/ann/.var/app/org.chromium.Chromium/config/chromium/Default/Cookies"},
      {"**/snap/chromium/common/chromium", "/home/ann/snap/chromium/common/chromium/Default/Cookies"},
      {"**/.mozilla/firefox", "/home/ann/.mozilla/firefox/profiles.ini"},
      {"**/.librewolf", "/home/ann/.librewolf/x.default/cookies.sqlite"},
      {"**/.waterfox", "/home/ann/.waterfox/x.default/logins.json"},
      {"**/.thunderbird", "/home/ann/.thunderbird/x.default/key4.db"},
      {"**/appdata/local/google/chrome/user data", "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cookies"},
      {"**/appdata/local/microsoft/edge/user data", "C:\\Users\\ann\\AppData\\Local\\Microsoft\\Edge\\User Data\\Local State"},
      {"**/appdata/local/bravesoftware/brave-browser/user data", "C:\\Users\\ann\\AppData\\Local\\BraveSoftware\\Brave-Browser\\User Data\\Default\\Cookies"},
      {"**/appdata/roaming/mozilla/firefox", "C:\\Users\\ann\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\x\\cookies.sqlite"},
      {"**/library/application support/google/chrome", "/Users/ann/Library/Application Support/Google/Chrome/Default/Cookies"},
      {"**/library/application support/firefox", "/Users/ann/Library/Application Support/Firefox/Profiles/x/logins.json"},
      {"**/.ssh", "/home/ann/.ssh/id_ed25519"},
      {"**/.aws", "C:\\Users\\a\\.aws\\credentials"},
      {"**/.gnupg", "/home/ann/.gnupg/private-keys-v1.d/x.key"},
      {"**/.azure", "/home/ann/.azure/msal_token_cache.json"},
      {"**/.config/gcloud", "~/.config/gcloud/application_default_credentials.json"},
      {"**/.local/share/keyrings", "/home/ann/.local/share/keyrings/login.keyring"},
      {"**/.password-store", "~/.password-store/bank/ann.gpg"},
      {"**/.oci", "/home/ann/.oci/config"},
      {"**/.subversion/auth", "/home/ann/.subversion/auth/svn.simple/abc123"},
      {"**/.git-credential-cache", "/home/ann/.git-credential-cache/socket"},
      {"**/.cache/git/credential", "/home/ann/.cache/git/credential/socket"},
      {"**/.config/op", "/home/ann/.config/op/config"},
      {"**/.op", "/home/ann/.op/config"},
      {"**/.config/bitwarden cli", "/home/ann/.config/Bitwarden CLI/data.json"},
      {"**/.local/share/python_keyring", "/home/ann/.local/share/python_keyring/keyring_pass.cfg"},
      {"$kubeconfig", "$KUBECONFIG"},
      {"${kubeconfig}", "${KUBECONFIG}/x"},
      {"$google_application_credentials", "$GOOGLE_APPLICATION_CREDENTIALS"},
      {"${google_application_credentials}", "${GOOGLE_APPLICATION_CREDENTIALS}/x"},
      {"$aws_shared_credentials_file", "$AWS_SHARED_CREDENTIALS_FILE"},
      {"${aws_shared_credentials_file}", "${AWS_SHARED_CREDENTIALS_FILE}/x"},
      {"$aws_config_file", "$AWS_CONFIG_FILE"},
      {"${aws_config_file}", "${AWS_CONFIG_FILE}/x"},
      {"$docker_config", "$DOCKER_CONFIG"},
      {"${docker_config}", "${DOCKER_CONFIG}/x"},
      {"$npm_config_userconfig", "$NPM_CONFIG_USERCONFIG"},
      {"${npm_config_userconfig}", "${NPM_CONFIG_USERCONFIG}/x"},
      {"$claude_config_dir", "$CLAUDE_CONFIG_DIR"},
      {"${claude_config_dir}", "${CLAUDE_CONFIG_DIR}/x"},
      {"$codex_home", "$CODEX_HOME"},
      {"${codex_home}", "${CODEX_HOME}/x"},
      {"$gnupghome", "$GNUPGHOME"},
      {"${gnupghome}", "${GNUPGHOME}/x"},
      {"$password_store_dir", "$PASSWORD_STORE_DIR"},
      {"${password_store_dir}", "${PASSWORD_STORE_DIR}/x"},
      {"$histfile", "$HISTFILE"},
      {"${histfile}", "${HISTFILE}/x"},
      {"$registry_auth_file", "$REGISTRY_AUTH_FILE"},
      {"${registry_auth_file}", "${REGISTRY_AUTH_FILE}/x"},
      {"$cloudsdk_config", "$CLOUDSDK_CONFIG"},
      {"${cloudsdk_config}", "${CLOUDSDK_CONFIG}/x"},
      {"$azure_config_dir", "$AZURE_CONFIG_DIR"},
      {"${azure_config_dir}", "${AZURE_CONFIG_DIR}/x"},
      {"$boto_config", "$BOTO_CONFIG"},
      {"${boto_config}", "${BOTO_CONFIG}/x"},
      {"$kaggle_config_dir", "$KAGGLE_CONFIG_DIR"},
      {"${kaggle_config_dir}", "${KAGGLE_CONFIG_DIR}/x"},
      {"$pgpassfile", "$PGPASSFILE"},
      {"${pgpassfile}", "${PGPASSFILE}/x"},
      {"$netrc", "$NETRC"},
      {"${netrc}", "${NETRC}/x"},
      {"$gh_config_dir", "$GH_CONFIG_DIR"},
      {"${gh_config_dir}", "${GH_CONFIG_DIR}/x"},
      {"$tf_cli_config_file", "$TF_CLI_CONFIG_FILE"},
      {"${tf_cli_config_file}", "${TF_CLI_CONFIG_FILE}/x"},
      {"$pip_config_file", "$PIP_CONFIG_FILE"},
      {"${pip_config_file}", "${PIP_CONFIG_FILE}/x"},
      {"$sops_age_key_file", "$SOPS_AGE_KEY_FILE"},
      {"${sops_age_key_file}", "${SOPS_AGE_KEY_FILE}/x"},
      {"$ansible_vault_password_file", "$ANSIBLE_VAULT_PASSWORD_FILE"},
      {"${ansible_vault_password_file}", "${ANSIBLE_VAULT_PASSWORD_FILE}/x"},
      {"$hf_token_path", "$HF_TOKEN_PATH"},
      {"${hf_token_path}", "${HF_TOKEN_PATH}/x"},
      {"**/.local/share/opencode/auth.json", "/home/ann/.local/share/opencode/auth.json"},
      {"**/.local/share/amp/secrets.json", "/home/ann/.local/share/amp/secrets.json"},
      {"**/.config/goose/secrets.yaml", "/home/ann/.config/goose/secrets.yaml"},
      {"**/.codeium/config.json", "/home/ann/.codeium/config.json"},
      {"**/.cache/huggingface/token", "/home/ann/.cache/huggingface/token"},
      {"**/.huggingface/token", "/home/ann/.huggingface/token"},
      {"**/.kaggle/kaggle.json", "/home/ann/.kaggle/kaggle.json"},
      {"**/.config/io.datasette.llm/keys.json", "/home/ann/.config/io.datasette.llm/keys.json"},
      {"**/.config/llm/keys.json", "/home/ann/.config/llm/keys.json"},
      {"**/.continue/config.json", "/home/ann/.continue/config.json"},
      {"**/.continue/config.yaml", "/home/ann/.continue/config.yaml"},
      {"**/.aider.conf.yml", "/home/ann/.aider.conf.yml"},
      {"**/.hgrc", "/home/ann/.hgrc"},
      {"**/.config/hg/hgrc", "/home/ann/.config/hg/hgrc"},
      {"**/.config/npm/npmrc", "/home/ann/.config/npm/npmrc"},
      {"**/.bunfig.toml", "/home/ann/.bunfig.toml"},
      {"**/pip.conf", "/home/ann/.config/pip/pip.conf"},
      {"**/pip.ini", "/home/ann/AppData/Roaming/pip/pip.ini"},
      {"**/.ivy2/.credentials", "/home/ann/.ivy2/.credentials"},
      {"**/.sbt/.credentials", "/home/ann/.sbt/.credentials"},
      {"**/.config/dart/pub-credentials.json", "/home/ann/.config/dart/pub-credentials.json"},
      {"**/.sentryclirc", "/home/ann/.sentryclirc"},
      {"**/.circleci/cli.yml", "/home/ann/.circleci/cli.yml"},
      {"**/.travis/config.yml", "/home/ann/.travis/config.yml"},
      {"**/containers/auth.json", "/run/user/1000/containers/auth.json"},
      {"**/.config/helm/registry/config.json", "/home/ann/.config/helm/registry/config.json"},
      {"**/.config/helm/repositories.yaml", "/home/ann/.config/helm/repositories.yaml"},
      {"**/.supabase/access-token", "/home/ann/.supabase/access-token"},
      {"**/.config/configstore/firebase-tools.json", "/home/ann/.config/configstore/firebase-tools.json"},
      {"**/.railway/config.json", "/home/ann/.railway/config.json"},
      {"**/.render/cli.yaml", "/home/ann/.render/cli.yaml"},
      {"**/.now/auth.json", "/home/ann/.now/auth.json"},
      {"**/library/application support/com.vercel.cli/auth.json", "/Users/ann/Library/Application Support/com.vercel.cli/auth.json"},
      {"**/.config/ngrok/ngrok.yml", "/home/ann/.config/ngrok/ngrok.yml"},
      {"**/.ngrok2/ngrok.yml", "/home/ann/.ngrok2/ngrok.yml"},
      {"**/.aliyun/config.json", "/home/ann/.aliyun/config.json"},
      {"**/.bluemix/config.json", "/home/ann/.bluemix/config.json"},
      {"**/.snowflake/connections.toml", "/home/ann/.snowflake/connections.toml"},
      {"**/.snowsql/config", "/home/ann/.snowsql/config"},
      {"**/.dbt/profiles.yml", "/home/ann/.dbt/profiles.yml"},
      {"**/.vultr-cli.yaml", "/home/ann/.vultr-cli.yaml"},
      {"**/.mc/config.json", "/home/ann/.mc/config.json"},
      {"**/.mcli/config.json", "/home/ann/.mcli/config.json"},
      {"**/.mylogin.cnf", "/home/ann/.mylogin.cnf"},
      {"**/.rediscli_auth", "/home/ann/.rediscli_auth"},
      {"**/.influxdbv2/configs", "/home/ann/.influxdbv2/configs"},
      {"**/.config/sops/age/keys.txt", "/home/ann/.config/sops/age/keys.txt"},
      {"**/.vault_pass*", "/home/ann/.vault_pass.txt"},
      {"**/.vault-pass*", "/home/ann/ops/.vault-password"},
      {"**/.dev.vars", "/home/ann/proj/.dev.vars"},
      {"**/.dev.vars.*", "/home/ann/proj/.dev.vars.staging"},
      {"**/.streamlit/secrets.toml", "/home/ann/proj/.streamlit/secrets.toml"},
      {"**/.secrets", "/home/ann/proj/.secrets"},
      {"**/*.tfstate", "/home/ann/infra/terraform.tfstate"},
      {"**/*.tfstate.backup", "/home/ann/infra/terraform.tfstate.backup"},
      {"**/.*_history", "/home/ann/.bash_history"},
      {"**/.zhistory", "/home/ann/.zhistory"},
      {"**/.histfile", "/home/ann/.histfile"},
      {"**/.local/share/fish/fish_history", "/home/ann/.local/share/fish/fish_history"},
      {"**/.local/share/atuin/history.db", "/home/ann/.local/share/atuin/history.db"},
      {"**/.local/share/uv/credentials", "/home/ann/.local/share/uv/credentials/credentials.toml"},
      {"**/.local/share/kwalletd", "/home/ann/.local/share/kwalletd/kdewallet.kwl"},
      {"**/.tccli", "/home/ann/.tccli/default.credential"},
      {"**/.jfrog", "/home/ann/.jfrog/jfrog-cli.conf.v6"},
      {"**/.tsh", "/home/ann/.tsh/keys/proxy/ann"},
      {"**/.microsoft/usersecrets", "/home/ann/.microsoft/usersecrets/6f1c/secrets.json"},
  };
  check_every_row_has_an_example(secret_path_rules(), examples);
  for (const RowExample& e : examples) EXPECT_TRUE(is_secret_file(e.example)) << e.example;
  // The folders count named as a whole too.
  for (const char* folder : {"~/.azure", "/home/ann/.config/gcloud", "~/.local/share/keyrings/", "~/.password-store"}) {
    EXPECT_TRUE(is_secret_file(folder)) << folder;
  }
  // Names beside them, and files that only share a folder name.
  for (const char* plain : {"/home/ann/.kube/cache/x", "/home/ann/.docker/contexts/meta.json", "/home/ann/.config/gh",
                            "/home/ann/.config/gh/config.yml", "/home/ann/proj/login.txt", "/home/ann/.cargo/bin/x",
                            "/home/ann/.config/rclone", "/home/ann/proj/my.cnf", "/home/ann/.local/share/keys"}) {
    EXPECT_FALSE(is_secret_file(plain)) << plain;
  }
}

TEST(PathLists, EveryPersistenceRowHoldsForItsExample) {
  const RowExample examples[] = {
      {"**/.bashrc", "~/.bashrc"},
      {"**/.bash_profile", "/home/ann/.bash_profile"},
      {"**/.bash_login", "/home/ann/.bash_login"},
      {"**/.bash_logout", "/home/ann/.bash_logout"},
      {"**/.profile", "/home/ann/.profile"},
      {"**/.zshrc", "/home/ann/.zshrc"},
      {"**/.zprofile", "/home/ann/.zprofile"},
      {"**/.zshenv", "/home/ann/.zshenv"},
      {"**/.zlogin", "/home/ann/.zlogin"},
      {"**/.cshrc", "/home/ann/.cshrc"},
      {"**/.tcshrc", "/home/ann/.tcshrc"},
      {"**/.xinitrc", "/home/ann/.xinitrc"},
      {"**/.xprofile", "/home/ann/.xprofile"},
      {"**/config.fish", "/home/ann/.config/fish/config.fish"},
      {"**/.config/fish/conf.d/**", "/home/ann/.config/fish/conf.d/x.fish"},
      {"**/.config/fish/functions/**", "/home/ann/.config/fish/functions/ls.fish"},
      {"**/.kshrc", "/home/ann/.kshrc"},
      {"**/.mkshrc", "/home/ann/.mkshrc"},
      {"**/.login", "/home/ann/.login"},
      {"**/.logout", "/home/ann/.logout"},
      {"**/.zlogout", "/home/ann/.zlogout"},
      {"**/.config/nushell/config.nu", "/home/ann/.config/nushell/config.nu"},
      {"**/.config/nushell/env.nu", "/home/ann/.config/nushell/env.nu"},
      {"**/.config/nushell/login.nu", "/home/ann/.config/nushell/login.nu"},
      {"**/.xonshrc", "/home/ann/.xonshrc"},
      {"**/.config/xonsh/rc.xsh", "/home/ann/.config/xonsh/rc.xsh"},
      {"**/.config/xonsh/rc.d/**", "/home/ann/.config/xonsh/rc.d/x.xsh"},
      {"**/.config/elvish/rc.elv", "/home/ann/.config/elvish/rc.elv"},
      {"**/.elvish/rc.elv", "/home/ann/.elvish/rc.elv"},
      {"**/.config/direnv/direnvrc", "/home/ann/.config/direnv/direnvrc"},
      {"**/.direnvrc", "/home/ann/.direnvrc"},
      {"**/.config/direnv/lib/**", "/home/ann/.config/direnv/lib/x.sh"},
      {"**/.gnomerc", "/home/ann/.gnomerc"},
      {"**/profile.ps1", "C:\\Users\\Ann\\Documents\\PowerShell\\profile.ps1"},
      {"**/*_profile.ps1", "C:\\Users\\Ann\\Documents\\PowerShell\\Microsoft.PowerShell_profile.ps1"},
      {"**/.bash_aliases", "/home/ann/.bash_aliases"},
      {"**/.envrc", "/home/ann/proj/.envrc"},
      {"**/.bashrc.d/**", "/home/ann/.bashrc.d/x.sh"},
      {"**/.zshrc.d/**", "/home/ann/.zshrc.d/x.zsh"},
      {"**/.config/fish/conf.d/**", "/home/ann/.config/fish/conf.d/x.fish"},
      {"**/.config/fish/functions/**", "/home/ann/.config/fish/functions/ls.fish"},
      {"**/.kshrc", "/home/ann/.kshrc"},
      {"**/.mkshrc", "/home/ann/.mkshrc"},
      {"**/.zlogout", "/home/ann/.zlogout"},
      {"**/.oh-my-zsh/custom/**", "/home/ann/.oh-my-zsh/custom/x.zsh"},
      {"**/start menu/programs/startup/**",
       "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk"},
      {"**/.config/autostart/**", "/home/ann/.config/autostart/x.desktop"},
      {"**/.config/systemd/user/**", "/home/ann/.config/systemd/user/x.service"},
      {"**/.local/share/systemd/user/**", "/home/ann/.local/share/systemd/user/x.timer"},
      {"**/.local/bin/**", "/home/ann/.local/bin/git"},
      {"**/.config/systemd/user.conf", "/home/ann/.config/systemd/user.conf"},
      {"**/.config/environment.d/**", "/home/ann/.config/environment.d/path.conf"},
      {"**/.config/containers/systemd/**", "/home/ann/.config/containers/systemd/x.container"},
      {"**/.local/share/dbus-1/services/**", "/home/ann/.local/share/dbus-1/services/org.x.service"},
      {"**/.config/user-tmpfiles.d/**", "/home/ann/.config/user-tmpfiles.d/x.conf"},
      {"**/.config/plasma-workspace/env/**", "/home/ann/.config/plasma-workspace/env/x.sh"},
      {"**/.config/plasma-workspace/shutdown/**", "/home/ann/.config/plasma-workspace/shutdown/x.sh"},
      {"**/.config/autostart-scripts/**", "/home/ann/.config/autostart-scripts/x.sh"},
      {"**/.config/openbox/autostart*", "/home/ann/.config/openbox/autostart.sh"},
      {"**/.config/lxsession/**/autostart", "/home/ann/.config/lxsession/LXDE/autostart"},
      {"**/.pam_environment", "/home/ann/.pam_environment"},
      {"**/.xsession", "/home/ann/.xsession"},
      {"**/.xsessionrc", "/home/ann/.xsessionrc"},
      {"**/.xsession.d/**", "/home/ann/.xsession.d/x"},
      {"**/library/launchagents/**", "/Users/ann/Library/LaunchAgents/x.plist"},
      {"**/library/launchdaemons/**", "/Library/LaunchDaemons/x.plist"},
      {"**/etc/systemd/**", "/etc/systemd/system/x.service"},
      {"**/etc/cron*", "/etc/cron.d/job"},
      {"**/var/spool/cron", "/var/spool/cron/crontabs/ann"},
      {"**/etc/profile*", "/etc/profile.d/x.sh"},
      {"**/etc/rc.local", "/etc/rc.local"},
      {"**/etc/init.d/**", "/etc/init.d/x"},
      {"**/.gitconfig", "/home/ann/.gitconfig"},
      {"**/.config/git/config", "/home/ann/.config/git/config"},
      {"$xdg_config_home/git/config", "$XDG_CONFIG_HOME/git/config"},
      {"${xdg_config_home}/git/config", "${XDG_CONFIG_HOME}/git/config"},
      {"**/etc/gitconfig", "/etc/gitconfig"},
      {"**/.git/config", "/home/ann/proj/.git/config"},
      {"**/.git/**/config", "/home/ann/proj/.git/modules/m/config"},
      {"**/.git/**/config.worktree", "/home/ann/proj/.git/worktrees/w/config.worktree"},
      {"**/.git/**/hooks/**", "/home/ann/proj/.git/modules/m/hooks/pre-commit"},
      {"$git_dir", "$GIT_DIR/config"},
      {"${git_dir}", "${GIT_DIR}/hooks/pre-commit"},
      {"**/.mcp.json", "/home/ann/proj/.mcp.json"},
      {"**/.cursor/mcp.json", "/home/ann/.cursor/mcp.json"},
      {"**/.vscode/mcp.json", "/home/ann/proj/.vscode/mcp.json"},
      {"**/code/user/mcp.json", "/home/ann/.config/Code/User/mcp.json"},
      {"**/.vscode/tasks.json", "/home/ann/proj/.vscode/tasks.json"},
      {"**/claude_desktop_config.json", "/home/ann/.config/Claude/claude_desktop_config.json"},
      {"**/.codeium/windsurf/mcp_config.json", "/home/ann/.codeium/windsurf/mcp_config.json"},
      {"**/cline_mcp_settings.json",
       "/home/ann/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"},
      {"**/.gemini/settings.json", "/home/ann/.gemini/settings.json"},
  };
  check_every_row_has_an_example(persistence_path_rules(), examples);
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  for (const RowExample& e : examples) {
    EXPECT_EQ(class_name(classify_path(e.example, posix)), std::string("Persistence")) << e.example;
  }
}

TEST(PathLists, AgentConfigurationAndGitSettingsByTheirPlace) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj/src"};
  struct Case {
    const char* word;
    PathClass cls;
  };
  const Case cases[] = {
      {"../.mcp.json", PathClass::Persistence},
      {"/home/ann/proj/.cursor/mcp.json", PathClass::Persistence},
      {"~/.cursor/mcp.json", PathClass::Persistence},
      {"~/.claude.json", PathClass::Protected},
      {"../.claude/settings.json", PathClass::Protected},
      {"../.claude/settings.local.json", PathClass::Protected},
      {"../.git/modules/m/config", PathClass::Persistence},
      {"../.git/modules/a/modules/b/hooks/post-checkout", PathClass::Persistence},
      {"$GIT_DIR/config", PathClass::Persistence},
      {"~/.gitconfig", PathClass::Persistence},
      // Instruction files hold text for the agent only.
      {"../CLAUDE.md", PathClass::ProjectFile},
      {"../AGENTS.md", PathClass::ProjectFile},
      {"../mcp.json", PathClass::ProjectFile},
      {"../.git/modules/m/HEAD", PathClass::ProjectFile},
      {"../.git/config.bak", PathClass::ProjectFile},
      {"../hooks/pre-commit", PathClass::ProjectFile},
      {"~/.local/bin", PathClass::OrdinaryFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(class_name(classify_path(c.word, posix)), std::string(class_name(c.cls))) << c.word;
  }
}

TEST_F(PathClassify, DataFolderMatchesOnlyAsAWholeFolder) {
  const ScopeContext posix{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  // The default data folder by its usual place and the one KORVA_HOME names.
  for (const char* beside : {"/home/ann/.local/share/Halvion/Korva-notes.txt", "~/.local/share/Halvion/Korva-notes.txt",
                             "~/.local/share/Halvion/Korvax/a", "/srv/korva-test/Data-notes.txt",
                             "/srv/korva-test/Database/x", "$X/halvion/korva-notes.txt",
                             "C:\\Program Files\\Halvion-Korva-Tools\\x.txt"}) {
    EXPECT_EQ(class_name(classify_path(beside, posix)), std::string("OrdinaryFile")) << beside;
  }
  for (const char* inside : {"/home/ann/.local/share/Halvion/Korva", "~/.local/share/Halvion/Korva/asks.db",
                             "/srv/korva-test/Data", "/srv/korva-test/Data/x", "$X/halvion/korva",
                             "$X/halvion/korva/log.db", "C:\\Program Files\\Halvion-Korva\\korvad.exe",
                             "C:\\Program Files\\Halvion-Korva", "~/.local/share/Halvion/Korv?/x"}) {
    EXPECT_EQ(class_name(classify_path(inside, posix)), std::string("Protected")) << inside;
  }
}

TEST_F(PathFactsOnDisk, GitFoldersAreKnownByWhatTheyHold) {
  namespace fs = std::filesystem;
  // A git folder under another name (the target of a "gitdir:" line), with
  // a HEAD as git wants it, and the ordinary .git folder of the project.
  for (const char* folder : {"g/refs", ".git", "sub", "plainsub", "tools"}) fs::create_directories(proj_ / folder);
  testing::write_file(proj_ / "g" / "HEAD", "ref: refs/heads/main\n");
  testing::write_file(proj_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  testing::write_file(proj_ / "sub" / ".git", "gitdir: ../g\n");
  testing::write_file(proj_ / "tools" / "config", "");
  const char* persistence[] = {"g/config", "g/config.worktree", "g/hooks/pre-commit",
                               "sub/.git",  "plainsub/.git",    "./g/hooks/x"};
  for (const char* w : persistence) {
    EXPECT_STREQ(class_name(facts(w).cls), "Persistence") << w;
    PathLookups lookups;
    EXPECT_STREQ(class_name(path_facts(w, context_, lookups, PathUse::FilePath).cls), "Persistence") << w;
  }
  // The project's own git folder named as a whole, and files that only
  // share a name with git's.
  for (const char* w : {".git", ".git/HEAD", "g/HEAD", "tools/config", "plainsub/hooks/x"}) {
    EXPECT_STREQ(class_name(facts(w).cls), "ProjectFile") << w;
  }
}

}  // namespace
}  // namespace korva
