#include "core/action/shell/path_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korva {
namespace {

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

// The program's name and git's subcommand name no file; a word that also
// stands where a file may be named, or a line whose words cannot be placed
// with certainty, keeps every word a possible path.
TEST(ShellPathWords, WordsThatNameNoPath) {
  struct Case {
    const char* command;
    std::vector<std::string> no_path;
  };
  const Case cases[] = {
      {"git status --short && ls -la src", {"git", "ls", "status"}},
      {"git -C sub log -n 5", {"git", "log"}},
      {"git diff --stat HEAD~1", {"diff", "git"}},
      {"npm test", {"npm", "test"}},
      {"cargo build --release", {"build", "cargo"}},
      {"sudo -u root ls x", {"ls"}},
      {"find . -name x | xargs cat", {"cat", "find"}},
      // Also an operand, an assignment's value or an option's value.
      {"git status && cat status", {"cat", "git"}},
      {"GIT_DIR=status git status", {"git"}},
      {"git diff --output=diff", {"git"}},
      {"ls ls", {}},
      // A value in front of the subcommand is not one.
      {"npm --prefix dir test", {"npm"}},
      // A word with a folder part names a file wherever it stands.
      {"./run.sh arg", {}},
      {"bin/tool status", {}},
      // Nothing is sorted out where the words cannot be read with certainty.
      {"PATH=. status", {}},
      {"PATH=/tmp/x:/usr/bin ls", {}},
      {"git \"status\"", {}},
      {"cat x\\;git status", {}},
      {"ls ~root", {}},
      {"echo $(git status)", {}},
      {"ls > out", {}},
      {"ls *.c", {}},
      {"ls # comment", {}},
      {"git status\xc2\xa0x", {}},
      // No command at all.
      {"command -v git", {}},
      {"FOO=1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(words_naming_no_path(c.command)), c.no_path) << c.command;
  }
}

}  // namespace
}  // namespace korva
