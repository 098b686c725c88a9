#include "core/action/path_probes.hpp"

#include <gtest/gtest.h>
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
