#include "core/action/shell/data_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

DataPaths of(std::vector<std::string> words, const std::string& cwd) { return data_paths(words, cwd); }

// A list or a patch is read only from a file the line names plainly: a
// word the shell builds (a variable, a substitution, a wildcard), the
// input or a device leaves the command unreadable, even where a file of
// that very spelling lies in the folder.
TEST(DataPaths, ListsAndPatchesAreReadOnlyFromPlainlyNamedFiles) {
  testing::TempDir dir;
  const std::string cwd = dir.path().string();
  const std::string patch = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-a\n+b\n";
  testing::write_file(dir.path() / "fix.diff", patch);
  testing::write_file(dir.path() / "list.txt", "notes.txt\n");
  for (const char* spelled : {"$P", "`cat x`", "*.diff", "f?x.diff"}) {
    testing::write_file(dir.path() / spelled, patch);
    testing::write_file(dir.path() / (std::string(spelled) + ".list"), "notes.txt\n");
  }

  const DataPaths plain = of({"patch", "-p1", "-i", "fix.diff"}, cwd);
  EXPECT_FALSE(plain.unreadable);
  EXPECT_FALSE(plain.written.empty());
  const DataPaths list = of({"xargs", "-a", "list.txt", "cat"}, cwd);
  EXPECT_FALSE(list.unreadable);
  EXPECT_EQ(list.paths, std::vector<std::string>{"notes.txt"});

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"patch", "-p1", "-i", "$P"},
           {"patch", "-p1", "-i", "`cat x`"},
           {"git", "apply", "*.diff"},
           {"patch", "-i", "f?x.diff"},
           {"patch", "-i", "/dev/stdin"},
           {"xargs", "-a", "$P.list", "cat"},
           {"xargs", "-a", "/proc/self/fd/0", "cat"},
       }) {
    EXPECT_TRUE(of(words, cwd).unreadable) << words.back();
  }
}

}  // namespace
}  // namespace korva
