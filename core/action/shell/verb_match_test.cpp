#include "core/action/shell/classifier_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/action/shell/words.hpp"

namespace korva {
namespace {

using shell_parts::verbs_table_action;

struct VerbCase {
  const char* name;
  std::vector<std::string> rest;  // the words the table's patterns are matched against
  std::optional<ActionKind> action;
  std::vector<std::string> targets = {};
};

std::string shown(const VerbCase& c) {
  std::string out = c.name;
  for (const std::string& w : c.rest) out += " [" + w + "]";
  return out;
}

void expect_rows(std::initializer_list<VerbCase> cases) {
  for (const VerbCase& c : cases) {
    ShellVerdict verdict;
    EXPECT_EQ(verbs_table_action(c.name, c.rest, verdict), c.action) << shown(c);
    EXPECT_EQ(verdict.targets, c.targets) << shown(c);
  }
}

// Words other than options are compared without regard to case, both the
// table's (which may be written with capitals) and the command's; options
// keep their case, so -S and -s are different options.
TEST(VerbMatch, LetterCaseOfTokensAndWords) {
  expect_rows({
      {"icacls", {"dir", "/T"}, ActionKind::Delete, {}},
      {"icacls", {"dir", "/t"}, ActionKind::Delete, {}},
      {"git", {"CHECKOUT", "--", "a.txt"}, ActionKind::Delete},
      {"git", {"Stash", "CLEAR"}, ActionKind::Delete},
      {"git", {"restore", "-S", "a.txt"}, std::nullopt},
      {"git", {"restore", "-s", "a.txt"}, ActionKind::Delete},
      {"git", {"restore", "--staged", "a.txt"}, std::nullopt},
      {"git", {"restore", "--STAGED", "a.txt"}, ActionKind::Delete},
      {"firebase", {"hosting:DESTROY"}, ActionKind::Delete},
      {"aws", {"ec2", "Terminate-Instances"}, ActionKind::Delete},
      {"chmod", {"-r", "755", "dir"}, std::nullopt},
      // Command names are compared as written.
      {"MKFS.ext4", {"/dev/sdb1"}, std::nullopt},
      {"Git", {"stash", "clear"}, std::nullopt},
  });
}

// A word outside ASCII is lowered with the full mappings before it is
// compared: the Kelvin sign lowers to an ASCII k, while a capital I with a
// dot lowers to an i followed by a combining dot.
TEST(VerbMatch, WordsOutsideAsciiAreLoweredInFull) {
  expect_rows({
      {"git", {"chec\u212Aout", "--", "a.txt"}, ActionKind::Delete},
      {"git", {"stash", "\u212A"}, std::nullopt},
      {"aws", {"s3", "\u0130rm"}, std::nullopt},
      {"aws", {"s3", "\u0130"}, std::nullopt},
      {"firebase", {"x:d\u0130stroy"}, std::nullopt},
      {"aws", {"ec2", "DELETE-\u00C9"}, ActionKind::Delete},
  });
}

// One-letter options count inside a cluster, long options by any beginning
// of their name, and "--name=value" is matched as the option and its value.
TEST(VerbMatch, OptionsClustersAndJoinedValues) {
  expect_rows({
      {"chmod", {"-vR", "755", "dir"}, ActionKind::Delete, {"dir"}},
      {"chmod", {"-Rf", "755", "dir"}, ActionKind::Delete, {"dir"}},
      {"chmod", {"--recur", "755", "dir"}, ActionKind::Delete, {"dir"}},
      {"chmod", {"--recursive=yes", "755", "dir"}, ActionKind::Delete, {"dir"}},
      {"chmod", {"--recursively", "755", "dir"}, std::nullopt},
      {"git", {"switch", "--f", "main"}, ActionKind::Delete},
      {"git", {"switch", "--discard", "main"}, ActionKind::Delete},
      {"git", {"switch", "--force=yes", "main"}, ActionKind::Delete},
      {"git", {"gc", "--prune=now"}, ActionKind::Delete},
      {"git", {"gc", "--prune-x"}, std::nullopt},
      // The value of a joined option is a word of its own; without the
      // leading "--" nothing is split.
      {"find", {".", "--x=-delete"}, ActionKind::Delete, {"."}},
      {"find", {".", "x=-delete"}, std::nullopt},
      {"dd", {"if=a", "of=/dev/sdb"}, ActionKind::Delete, {"/dev/sdb"}},
      {"dd", {"if=a", "OF=/dev/sdb"}, ActionKind::Delete},
  });
}

// "^" ties a pattern to the first word, and "..." within it stands for any
// number of words; other patterns may start at any word.
TEST(VerbMatch, TiedPatternsAndAnyWords) {
  expect_rows({
      {"git", {"stash", "clear"}, ActionKind::Delete},
      {"git", {"x", "stash", "clear"}, std::nullopt},
      {"git", {"rm", "a", "b", "c", "--force"}, ActionKind::Delete},
      {"git", {"rm", "-f"}, ActionKind::Delete},
      {"git", {"rm", "a", "b"}, std::nullopt},
      {"git", {"prune"}, ActionKind::Delete},
      {"git", {"restore"}, ActionKind::Delete},
      {"git", {}, std::nullopt},
      {"git", {"remote", "add", "origin", "url"}, ActionKind::Share},
      {"git", {"x", "remote", "add"}, ActionKind::Share},
      {"git", {"send-email", "a.patch"}, ActionKind::Send},
      {"npm", {"dist-tag", "rm", "pkg", "beta"}, ActionKind::Push},
      {"npm", {"install"}, std::nullopt},
  });
}

// A row names commands in full or by their beginning; a row without
// patterns hits the command alone.
TEST(VerbMatch, NamesAndPrefixRows) {
  expect_rows({
      {"mkfs.ext4", {"-L", "x", "/dev/sdb1"}, ActionKind::Delete, {"/dev/sdb1"}},
      {"mkfs", {}, ActionKind::Delete},
      {"mke2fs", {"/dev/sdb1"}, ActionKind::Delete, {"/dev/sdb1"}},
      {"mke2fsx", {"/dev/sdb1"}, std::nullopt},
      {"", {"stash", "clear"}, std::nullopt},
      {"unknown-program", {"delete"}, std::nullopt},
  });
}

// The first matching row's mark stays on the verdict.
TEST(VerbMatch, IrreversibleRowsMarkTheVerdict) {
  ShellVerdict verdict;
  EXPECT_EQ(verbs_table_action("git", std::vector<std::string>{"stash", "drop"}, verdict), ActionKind::Delete);
  EXPECT_TRUE(verdict.irreversible);
  ShellVerdict shared;
  EXPECT_EQ(verbs_table_action("git", std::vector<std::string>{"remote", "add", "o", "u"}, shared),
            ActionKind::Share);
  EXPECT_FALSE(shared.irreversible);
}

// Many words, more than are kept in place, are all matched.
TEST(VerbMatch, LongWordListsAreMatchedToTheEnd) {
  std::vector<std::string> rest = {"rm"};
  for (int i = 0; i < 40; ++i) rest.push_back("--opt" + std::to_string(i) + "=v");
  ShellVerdict quiet;
  EXPECT_EQ(verbs_table_action("git", rest, quiet), std::nullopt);
  rest.push_back("--force");
  ShellVerdict verdict;
  EXPECT_EQ(verbs_table_action("git", rest, verdict), ActionKind::Delete);
  rest.back() = "\u212A";
  rest.push_back("--fo\u0130");
  rest.push_back("-f");
  ShellVerdict wide;
  EXPECT_EQ(verbs_table_action("git", rest, wide), ActionKind::Delete);
}

ActionKind builtin(const std::string& segment) {
  std::vector<std::string> words;
  for (std::string_view w : text::split_white_space(segment)) words.emplace_back(w);
  ShellVerdict verdict;
  const std::string name = words.front();
  return shell_parts::builtin_action(name, shell_parts::name_traits(name), segment, words, 0,
                                     std::span<const std::string>(words).subspan(1), verdict);
}

// The common tools when no row hits: subcommands and segments are read
// without regard to case, web clients send when an option or header of an
// upload is among their words.
TEST(VerbMatch, CommonToolsWithoutARow) {
  const std::pair<const char*, ActionKind> cases[] = {
      {"git PUSH origin", ActionKind::Push},
      {"git reset --HARD", ActionKind::Delete},
      {"git reset --soft", ActionKind::Write},
      {"git reset --merge HEAD~1", ActionKind::Delete},
      {"git reset --keep HEAD~1", ActionKind::Write},
      {"git branch -fm x main", ActionKind::Delete},
      {"git branch -vv", ActionKind::Read},
      {"git remote -v", ActionKind::Read},
      {"git remote show origin", ActionKind::Read},
      {"git remote remove origin", ActionKind::Write},
      {"git remote prune origin", ActionKind::Write},
      {"git -c gc.pruneExpire=now gc", ActionKind::Delete},
      {"git gc", ActionKind::Write},
      {"git Status", ActionKind::Read},
      {"git \u212Aeep", ActionKind::Write},
      {"npm publish", ActionKind::Push},
      {"npm PUBLISH --access public", ActionKind::Push},
      {"npm install", ActionKind::Write},
      {"curl -fsSL https://example.com", ActionKind::Read},
      {"curl -d x https://example.com", ActionKind::Send},
      {"curl -D headers.txt https://example.com", ActionKind::Send},
      {"curl -dx https://example.com", ActionKind::Read},
      {"curl --DATA-binary @f https://example.com", ActionKind::Send},
      {"curl -H Authorization:x https://example.com", ActionKind::Send},
      {"curl -X POST https://example.com", ActionKind::Send},
      {"curl -x proxy https://example.com", ActionKind::Read},
      {"curl -T file https://example.com", ActionKind::Send},
      {"curl -T_x https://example.com", ActionKind::Read},
      {"curl https://example.com/-t", ActionKind::Read},
      {"rsync a host:b", ActionKind::Send},
      {"rsync a b", ActionKind::Write},
      {"ls env:", ActionKind::Secret},
      {"ls ENV:", ActionKind::Secret},
      {"ls a > b", ActionKind::Write},
  };
  for (const auto& [segment, action] : cases) EXPECT_EQ(builtin(segment), action) << segment;
}

}  // namespace
}  // namespace korva
