#include "core/action/path_probes.hpp"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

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
    }
    EXPECT_EQ(path_probes_made() - before, 4u) << "lstat, stat and realpath of the link, lstat of the missing path";
  }

  // Once the reading ends, what was kept goes: a change is seen.
  std::filesystem::remove(link);
  struct stat gone {};
  EXPECT_FALSE(probe_lstat(link, gone));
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
  // Deeper paths and the folder's own spellings are looked up as usual.
  EXPECT_FALSE(probe_lstat((dir.path() / "no" / "x").string(), s));
  EXPECT_TRUE(probe_lstat((dir.path() / ".").string(), s));
  EXPECT_EQ(path_probes_made() - before, 5u);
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
  // Every path of the line is looked up once however many checks meet it.
  const unsigned long long line = probes_of("cd src && ls -la && cat main.py", context);
  EXPECT_LE(line, 8u);
}

}  // namespace
}  // namespace korva
