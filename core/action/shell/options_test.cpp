#include "core/action/shell/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

using Words = std::vector<std::string>;

TEST(ShellOptions, OptionValues) {
  struct Case {
    Words args;
    const char* option;
    Words values;
  };
  const Case cases[] = {
      {{"--output=f"}, "--output", {"f"}},
      {{"--output", "f"}, "--output", {"f"}},
      {{"--out", "f"}, "--output", {"f"}},
      {{"--o=f"}, "--output", {"f"}},
      {{"--outputs", "f"}, "--output", {}},
      {{"--output"}, "--output", {""}},
      {{"-o", "f"}, "-o", {"f"}},
      {{"-of"}, "-o", {"f"}},
      {{"-no", "f"}, "-o", {"f"}},
      {{"-n", "f"}, "-o", {}},
      {{"-t/o"}, "-o", {}},  // past a character no option letter is
      {{"--", "-o", "f"}, "-o", {}},
      {{"-fprint", "f"}, "-fprint", {"f"}},
      {{"-fprint0", "f"}, "-fprint", {}},
      {{"-TT=x"}, "-TT", {"x"}},
      {{"+!x"}, "+", {"!x"}},
      {{"RUN", "x"}, "run", {"x"}},
      {{"-o", "a", "-ob"}, "-o", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(option_values(c.args, c.option), c.values) << c.option;
}

TEST(ShellOptions, FindExecCommandsAndSubcommands) {
  const Words args = {".", "-exec", "rm", "{}", ";", "-execdir", "a", "+", "b", "{}", "+", "-ok", "x", "-okdir"};
  const auto found = find_exec_commands(args);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(Words(found[0].begin(), found[0].end()), (Words{"rm", "{}"}));
  EXPECT_EQ(Words(found[1].begin(), found[1].end()), (Words{"a", "+", "b", "{}"}));
  EXPECT_EQ(Words(found[2].begin(), found[2].end()), (Words{"x", "-okdir"}));
  EXPECT_TRUE(find_exec_commands(Words{".", "-name", "x"}).empty());
  EXPECT_EQ(subcommand_of(Words{"git", "-C", "d", "diff"}, 0), "diff");
  EXPECT_EQ(subcommand_of(Words{"go", "-x", "build"}, 0), "build");
  EXPECT_EQ(subcommand_of(Words{"go"}, 0), "");
}

TEST(ShellOptions, ProgramVariablesInFrontOfNoCommand) {
  EXPECT_TRUE(sets_program_variable(Words{"PAGER=./x"}, 1));
  EXPECT_TRUE(sets_program_variable(Words{"A=1", "ld_preload=x"}, 2));
  EXPECT_FALSE(sets_program_variable(Words{"A=1", "LANG=C"}, 2));
  EXPECT_FALSE(sets_program_variable(Words{"1PAGER=x"}, 1));
  EXPECT_FALSE(sets_program_variable(Words{"PAGERS=x"}, 1));
}

}  // namespace
}  // namespace korva
