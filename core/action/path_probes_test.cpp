#include "core/action/path_probes.hpp"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/path_class.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

TEST(PathProbes, OneLookUpPerPathWhileHeldAndTheSameAnswers) {
  TempDir dir;
  const std::string there = (dir.path() / "f").string();
  const std::string link = (dir.path() / "l").string();
  const std::string missing = (dir.path() / "no" / "x").string();
  std::ofstream(there) << "x";
  std::filesystem::create_symlink(there, link);

  // Outside a reading every look-up asks the file system.
  struct stat st {};
  unsigned long long before = path_probes_made();
  EXPECT_TRUE(probe_lstat(there, st));
  EXPECT_TRUE(probe_lstat(there, st));
  EXPECT_EQ(path_probes_made() - before, 2u);

  {
    const PathProbesHeld held;
    before = path_probes_made();
    unsigned long long first_round = 0;
    for (int round = 0; round < 3; ++round) {
      struct stat l {};
      ASSERT_TRUE(probe_lstat(link, l));
      EXPECT_TRUE(S_ISLNK(l.st_mode));
      struct stat s {};
      ASSERT_TRUE(probe_stat(link, s));
      EXPECT_TRUE(S_ISREG(s.st_mode));
      EXPECT_EQ(probe_real_path(link), std::filesystem::canonical(there).string());
      errno = 0;
      EXPECT_FALSE(probe_lstat(missing, l));
      EXPECT_EQ(errno, ENOENT);
      // No entry for lstat is no entry for stat or realpath either.
      errno = 0;
      EXPECT_FALSE(probe_stat(missing, s));
      EXPECT_EQ(errno, ENOENT);
      errno = 0;
      EXPECT_FALSE(probe_real_path(missing));
      EXPECT_EQ(errno, ENOENT);
      if (round == 0) first_round = path_probes_made() - before;
    }
    EXPECT_EQ(path_probes_made() - before, first_round) << "the later rounds ask nothing again";
  }

  // Once the reading ends, what was kept goes: a change is seen.
  std::filesystem::remove(link);
  struct stat gone {};
  EXPECT_FALSE(probe_lstat(link, gone));
}

// Real paths found a name at a time give what the C library's realpath
// gives, result or error, through links absolute and relative, chains,
// loops, "..", and names that are not folders.
TEST(PathProbes, RealPathsAsTheCLibraryFindsThem) {
  TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "file") << "x";
  std::filesystem::create_symlink(root / "a" / "b", root / "abs");      // absolute
  std::filesystem::create_symlink("a/b", root / "rel");                 // relative
  std::filesystem::create_symlink("../file", root / "a" / "b" / "up");  // relative, upwards
  std::filesystem::create_symlink("rel", root / "chain");               // link to a link
  std::filesystem::create_symlink("loop2", root / "loop1");
  std::filesystem::create_symlink("loop1", root / "loop2");
  std::filesystem::create_symlink("nowhere", root / "dangling");
  std::filesystem::create_symlink("a/file", root / "tofile");
  const std::string r = root.string();
  const std::vector<std::string> paths = {
      "/", "//", "/..", r, r + "/", r + "/.", r + "/a/b/..", r + "/a/./b/", r + "/abs", r + "/abs/..", r + "/rel/../file",
      r + "/chain", r + "/chain/up", r + "/a/b/up", r + "/loop1", r + "/loop1/x", r + "/dangling", r + "/nothing",
      r + "/nothing/..", r + "/a/file", r + "/a/file/", r + "/a/file/.", r + "/a/file/..", r + "/a/file/x", r + "/tofile/",
      r + "/tofile", r + "//a//b//", r + "/a/b/../../abs/../../" + root.filename().string() + "/tofile",
  };
  const PathProbesHeld held(r);
  for (const std::string& path : paths) {
    char buffer[PATH_MAX];
    errno = 0;
    const char* expected = ::realpath(path.c_str(), buffer);
    const int expected_error = errno;
    errno = 0;
    const std::optional<std::string> found = probe_real_path(path);
    if (expected != nullptr) {
      EXPECT_EQ(found, std::optional<std::string>(expected)) << path;
    } else {
      EXPECT_EQ(found, std::nullopt) << path;
      EXPECT_EQ(errno, expected_error) << path;
    }
  }
}

// Whether names in the folder's file system are told apart by their bytes
// (the kinds the listing is used on).
bool names_are_bytes_here(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == 0xEF53 || type == 0x58465342 || type == static_cast<long>(0x9123683E) || type == 0x01021994;
}

TEST(PathProbes, NamesNotInTheWorkingFolderAreNotLookedUp) {
  TempDir dir;
  if (!names_are_bytes_here(dir.path())) GTEST_SKIP() << "the temporary folder's file system is not listed";
  const std::string there = (dir.path() / "f").string();
  const std::string link = (dir.path() / "l").string();
  std::ofstream(there) << "x";
  std::filesystem::create_symlink(there, link);
  const PathProbesHeld held(dir.path().string());
  const unsigned long long before = path_probes_made();
  struct stat s {};
  errno = 0;
  EXPECT_FALSE(probe_lstat((dir.path() / "HEAD~1").string(), s));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(probe_stat((dir.path() / "origin").string(), s));
  EXPECT_FALSE(probe_real_path((dir.path() / "main").string()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(path_probes_made() - before, 1u) << "the one listing";
  EXPECT_TRUE(probe_lstat(there, s));
  EXPECT_TRUE(probe_lstat(link, s));
  EXPECT_EQ(path_probes_made() - before, 3u);
  // Nothing is below a name the listing lacks, whatever follows it.
  errno = 0;
  EXPECT_FALSE(probe_lstat((dir.path() / "no" / "x").string(), s));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(probe_stat((dir.path() / "no" / ".." / "f").string(), s));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(path_probes_made() - before, 3u);
  // Below a name it has, and the folder's own spellings, are looked up.
  errno = 0;
  EXPECT_FALSE(probe_lstat((dir.path() / "f" / "x").string(), s));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(probe_lstat((dir.path() / ".").string(), s));
  EXPECT_EQ(path_probes_made() - before, 5u);
  // Following an entry that is not a link finds what its own look-up
  // found; a link is followed with a look-up of its own.
  EXPECT_TRUE(probe_stat(there, s));
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(path_probes_made() - before, 5u);
  EXPECT_TRUE(probe_stat(link, s));
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(path_probes_made() - before, 6u);
}

// A working folder that is not there holds nothing: one try to list it
// answers every path below it, and once it is made its names are found.
TEST(PathProbes, AWorkingFolderThatIsNotThereHoldsNothing) {
  TempDir dir;
  const std::filesystem::path gone = dir.path() / "gone";
  {
    const PathProbesHeld held(gone.string());
    struct stat s {};
    const unsigned long long before = path_probes_made();
    errno = 0;
    EXPECT_FALSE(probe_lstat((gone / "a").string(), s));
    EXPECT_EQ(errno, ENOENT);
    const unsigned long long first = path_probes_made() - before;
    EXPECT_FALSE(probe_stat((gone / "b" / "c").string(), s));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(probe_real_path((gone / "d").string()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path_probes_made() - before, first) << "nothing asked after the first";
  }
  std::filesystem::create_directories(gone);
  std::ofstream(gone / "a") << "x";
  const PathProbesHeld held(gone.string());
  struct stat s {};
  EXPECT_TRUE(probe_lstat((gone / "a").string(), s));
}

// A folder's listing is kept from one reading to the next only while the
// folder is unchanged: a name made after it was listed is found.
TEST(PathProbes, AKeptListingNeverHidesANameMadeSince) {
  TempDir dir;
  if (!names_are_bytes_here(dir.path())) GTEST_SKIP() << "the temporary folder's file system is not listed";
  const std::filesystem::path project = dir.path() / "proj";
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(other);
  std::ofstream(other / "only-there") << "x";
  // Let the folders' times settle, as a project's do between an agent's
  // changes, so that the listing is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const auto there = [](const std::filesystem::path& folder, const std::string& name) {
    const PathProbesHeld held(folder.string());
    struct stat st {};
    return probe_lstat((folder / name).string(), st);
  };
  EXPECT_FALSE(there(project, "made-later"));
  EXPECT_FALSE(there(project, "made-later"));  // answered from the kept listing
  std::ofstream(project / "made-later") << "x";
  EXPECT_TRUE(there(project, "made-later"));
  std::filesystem::create_directory(project / "folder-later");
  EXPECT_TRUE(there(project, "folder-later"));
  std::filesystem::rename(project / "made-later", project / "renamed");
  EXPECT_FALSE(there(project, "made-later"));
  EXPECT_TRUE(there(project, "renamed"));
  // Another working folder is never answered from this one's listing.
  EXPECT_TRUE(there(other, "only-there"));
  EXPECT_FALSE(there(project, "only-there"));
}

// What reading one call asks of the file system, counted.
unsigned long long probes_of(const std::string& command, const ScopeContext& context) {
  Json input = Json::object();
  input.set("command", command);
  const unsigned long long before = path_probes_made();
  (void)claude_code_request("Bash", input, context);
  return path_probes_made() - before;
}

TEST(PathProbes, AWordThatNamesNothingHereIsLookedUpOnce) {
  TempDir dir;
  const std::filesystem::path project = dir.path() / "proj";
  std::filesystem::create_directories(project / "src");
  std::ofstream(project / "src" / "main.py") << "print(1)\n";
  ScopeContext context;
  context.cwd = path_key(project.string());
  context.cwd_folder = project.string();
  context.roots = {*context.cwd};

  // HEAD~1 is not there: the one look-up that says so stands for every
  // other question about it (its real path, the secret folders inside it).
  EXPECT_LE(probes_of("git diff --stat HEAD~1", context), 2u);
  // Every path of the line is looked up once however many checks meet it,
  // and the folders above the project, which every real path of the line
  // passes through, once for all of them.
  const unsigned long long line = probes_of("cd src && ls -la && cat main.py", context);
  const auto above = static_cast<unsigned long long>(std::distance(project.begin(), project.end()));
  EXPECT_LE(line, above + 6);
}

}  // namespace
}  // namespace korva
