/*
 * Checks the shallow shell-line reader by pairing inputs with the exact results expected, in
 * order. The line is followed from cutting it into simple commands, blind to quotes and then aware
 * of them, through splitting one command into words or raw chunks, to naming a command and
 * filtering its arguments. The larger tests walk a table and stream the input after the check, so
 * a failure names its row. The tests share no fixture and need no particular order.
 */
#include "core/action/shell/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitSimpleCommands) {
  struct Case {
    const char* command;
    Words chunks;
  };
  // In the "|&" row the '|' is not doubled, so it cuts alone; the '&' then cuts again, and the
  // empty chunk between them is dropped.
  const Case cases[] = {
      {"a && b || c; d | e & f", {"a", "b", "c", "d", "e", "f"}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb", {"a\rb"}},  // a lone carriage return does not separate
      {"echo 'x; y'", {"echo 'x", "y'"}},  // quotes are not respected
      {";;  ; &&", {}},
      {"", {}},
      {"  ls  ", {"ls"}},
      {"a |& b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_simple_commands(c.command), c.chunks) << c.command;
}

// Separators inside quotes cut only where the quoting cannot be followed
// with certainty; the flag tells which chunks hold one.
TEST(ShellWords, QuoteAwareCommandViews) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string, bool>> chunks;
  };
  // A double quote inside single quotes must not open a run, or the "rm -rf x" between two such
  // words would be swallowed as quoted text. Falling back re-cuts the whole line: in "echo
  // a;#'x'\nls" the chunk "echo a" is already out when the '#' is met, yet the list is cleared and
  // every flag comes back false.
  const Case cases[] = {
      {"sed 's/a/b/;s/c/d/' f", {{"sed 's/a/b/;s/c/d/' f", true}}},
      {"awk '/a|b/' f | sort", {{"awk '/a|b/' f", true}, {"sort", false}}},
      {"echo \"a && b\"; ls", {{"echo \"a && b\"", true}, {"ls", false}}},
      {"echo \"$HOME;x\" 'it''s' && ls", {{"echo \"$HOME;x\" 'it''s'", true}, {"ls", false}}},
      {"echo '\"'; rm -rf x; echo '\"'", {{"echo '\"'", false}, {"rm -rf x", false}, {"echo '\"'", false}}},
      {"a && b || c; d | e & f", {{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}, {"f", false}}},
      {"echo 'a\nb'\nls", {{"echo 'a\nb'", true}, {"ls", false}}},
      {"a'#';b", {{"a'#'", false}, {"b", false}}},
      {"echo a#'x;y'", {{"echo a#'x;y'", true}}},  // a '#' inside a word begins no comment
      {"x=(a 'b;c')", {{"x=(a 'b;c')", true}}},
      {"echo '$(x;y)'", {{"echo '$(x;y)'", true}}},
      {"echo 'a;b'\r\nls", {{"echo 'a;b'", true}, {"ls", false}}},
      {"a\rb 'c;d'", {{"a\rb 'c;d'", true}}},  // a lone carriage return does not cut
      // Quoting that cannot be followed with certainty: every separator cuts.
      {"echo 'x; y", {{"echo 'x", false}, {"y", false}}},
      {"echo \"x; y", {{"echo \"x", false}, {"y", false}}},
      {"echo \\' ; rm -rf x ; echo \\'", {{"echo \\'", false}, {"rm -rf x", false}, {"echo \\'", false}}},
      {"echo \"a\\\"; b\"", {{"echo \"a\\\"", false}, {"b\"", false}}},
      {"echo `x ';'`; y", {{"echo `x '", false}, {"'`", false}, {"y", false}}},
      {"echo \"$(x ';')\"", {{"echo \"$(x '", false}, {"')\"", false}}},
      {"echo $'a\\'; b'", {{"echo $'a\\'", false}, {"b'", false}}},
      {"echo ${x:-';'}", {{"echo ${x:-'", false}, {"'}", false}}},
      {"echo a #'\nrm -rf x'", {{"echo a #'", false}, {"rm -rf x'", false}}},
      {"echo a;#'x'\nls", {{"echo a", false}, {"#'x'", false}, {"ls", false}}},
      {"echo a|#'x'", {{"echo a", false}, {"#'x'", false}}},
      {"echo a\t#'x;y'", {{"echo a\t#'x", false}, {"y'", false}}},
      {"cat <<E\nit's\nE\nrm x; echo '", {{"cat <<E", false}, {"it's", false}, {"E", false}, {"rm x", false}, {"echo '", false}}},
      {"(( x = ';' ))", {{"(( x = '", false}, {"' ))", false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    // The views point into the case's literal; they are copied to strings to compare with the
    // expected pairs.
    for (const QuotedCommand& q : quote_aware_command_views(c.command)) got.emplace_back(std::string(q.text), q.quoted_separator);
    EXPECT_EQ(got, c.chunks) << c.command;
  }
}

TEST(ShellWords, Words) {
  struct Case {
    const char* text;
    Words words;
  };
  // Only white space outside quotes ends a word, so adjacent runs join, and a pair of empty quotes
  // still counts as a word. The backslash path splits at its space because nothing quotes it.
  const Case cases[] = {
      {"echo \"a b\" 'c d'", {"echo", "a b", "c d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" ''", {"x", "", ""}},
      {"say \"unclosed run", {"say", "unclosed run"}},
      {"C:\\dir\\x y\\z", {"C:\\dir\\x", "y\\z"}},
      {"  \t ", {}},
      {"'it''s'", {"its"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_words(c.text), c.words) << c.text;
}

TEST(ShellWords, UnquoteWord) {
  EXPECT_EQ(unquote_word("\"a\"'b'"), "ab");
  EXPECT_EQ(unquote_word("C:\\Users\\x"), "C:\\Users\\x");
  EXPECT_EQ(unquote_word("\\\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(unquote_word(".\\run.bat"), ".\\run.bat");
  // One '/' anywhere marks a path, which keeps the backslash.
  EXPECT_EQ(unquote_word("a/b\\c"), "a/b\\c");
  EXPECT_EQ(unquote_word("\\rm"), "rm");
  // The final backslash has no character after it to keep, so it simply disappears.
  EXPECT_EQ(unquote_word("r\\m\\"), "rm");
  // Four characters become three: the first backslash is dropped and the second is kept literally.
  EXPECT_EQ(unquote_word("a\\\\b"), "a\\b");
}

TEST(ShellWords, CommandName) {
  // Lowering comes before the suffix test, so ".EXE" is removed too.
  EXPECT_EQ(command_name("C:\\Tools\\Git.EXE"), "git");
  EXPECT_EQ(command_name("/usr/bin/rm"), "rm");
  EXPECT_EQ(command_name("x.exe.exe"), "x.exe");
  EXPECT_EQ(command_name("(rm"), "rm");
  EXPECT_EQ(command_name("{sh)"), "sh");
  EXPECT_EQ(command_name(""), "");
  // The cut at '/' comes first and leaves "claude-code@latest", which the '@' then shortens.
  EXPECT_EQ(command_name("@anthropic-ai/claude-code@latest"), "claude-code");
  EXPECT_EQ(command_name("rimraf@5"), "rimraf");
  EXPECT_EQ(command_name("aider-chat==0.50"), "aider-chat");
  // The version search starts at the second character, so a leading '@' stays.
  EXPECT_EQ(command_name("@scope"), "@scope");
}

TEST(ShellWords, ChunksKeepQuotedBlanks) {
  struct Case {
    const char* text;
    std::vector<std::string_view> chunks;
  };
  // Quotes opening in the middle of a word keep it going across the blank.
  const Case cases[] = {
      {"FOO=\"a b\" rm x", {"FOO=\"a b\"", "rm", "x"}},
      {"a'b c'd  e", {"a'b c'd", "e"}},
      {"say \"open run", {"say", "\"open run"}},
      {"  ", {}},
      {"\"\" x", {"\"\"", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_chunks(c.text), c.chunks) << c.text;
}

TEST(ShellWords, ArgumentFilters) {
  EXPECT_TRUE(is_option("-x"));
  EXPECT_TRUE(is_option("--long"));
  EXPECT_FALSE(is_option("-"));
  EXPECT_FALSE(is_option("x"));
  EXPECT_TRUE(is_switch("-"));
  EXPECT_TRUE(is_switch("/s"));
  EXPECT_TRUE(is_switch("/f1"));
  // A slash switch has at most two characters after the '/', and "tmp" has three.
  EXPECT_FALSE(is_switch("/tmp"));
  EXPECT_FALSE(is_switch("/-x"));
  EXPECT_TRUE(is_path_arg("/tmp"));
  EXPECT_FALSE(is_path_arg("/s"));
  EXPECT_FALSE(is_path_arg("-r"));
  EXPECT_TRUE(is_path_arg("a"));
  // The skip counts only words that pass the filter: "-r" and "/q" are rejected, "a" uses up the
  // skip.
  EXPECT_EQ(path_args(Words{"-r", "a", "/q", "b", "/tmp"}, 1), (Words{"b", "/tmp"}));
  const Words w = {"-f", "/q", "x", "-y", "z"};
  EXPECT_EQ(next_non_switch(w, 0), 2u);
  EXPECT_EQ(next_non_switch(w, 3), 4u);
  // Starting at the word count is allowed and returns it unchanged.
  EXPECT_EQ(next_non_switch(w, 5), 5u);
  EXPECT_EQ(next_non_switch(Words{"-a"}, 0), 1u);
}

TEST(ShellWords, CommandWords) {
  // The empty piece between the two '&' is dropped.
  EXPECT_EQ(command_words("cat a;b&&c>d|e  f"), (Words{"cat", "a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(command_words(""), Words{});
}

}  // namespace
}  // namespace korva
