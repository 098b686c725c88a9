#include "core/action/path_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

std::string active_marks(const ShellPathWord& w) {
  std::string out;
  for (bool a : w.active) out.push_back(a ? '^' : '.');
  return out;
}

TEST(ShellPathWordReading, QuotesAndEscapesAsTheShellReadsThem) {
  struct Case {
    const char* word;
    const char* text;
    const char* marks;
  };
  const Case cases[] = {
      {"src/*.rs", "src/*.rs", "....^..."},
      {"'*.pyc'", "*.pyc", "....."},                  // quoted: no wildcard
      {"\"a?b\"", "a?b", "..."},
      {"daemon\\.token", "daemon.token", "............"},  // an escape is the character itself
      {"\\*x", "*x", ".."},
      {"\"/tmp/kh\"/log.db", "/tmp/kh/log.db", ".............."},
      {"/proc/\"self\"/environ", "/proc/self/environ", ".................."},
      {"\"a\\\"b\\$c\\d\"", "a\"b$c\\d", "......."},   // inside double quotes only some escapes count
      {"'a\\b'", "a\\b", "..."},
      {"Korv?/[ab]*", "Korv?/[ab]*", "....^.^...^"},
      {"'unclosed", "unclosed", "........"},
  };
  for (const Case& c : cases) {
    const ShellPathWord w = read_shell_path_word(c.word);
    EXPECT_EQ(w.text, c.text) << c.word;
    EXPECT_EQ(active_marks(w), c.marks) << c.word;
  }
  EXPECT_TRUE(read_shell_path_word("~/x/*").has_wildcard());
  EXPECT_FALSE(read_shell_path_word("'~/x/*'").has_wildcard());
}

TEST(PathPatterns, MeetWhenSomeTextMatchesBoth) {
  struct Case {
    const char* word;  // shell syntax, wildcards stay in one part, leading dots hidden
    const char* rule;  // rule syntax, ** crosses '/'
    bool meet;
  };
  const Case cases[] = {
      {"/home/ann/.local/share/halvion/korv?/daemon.toke?", "**/halvion/korva**", true},
      {"daemon.toke?", "daemon.token", true},
      {"daemon.toke[mn]", "daemon.token", true},
      {"daemon.toke[!n]", "daemon.token", false},
      {"daemon.toke[a-m]", "daemon.token", false},
      {"d*n", "daemon.token", true},
      {"*.txt", "daemon.token", false},
      {"*.rs", "*.pem", false},
      {"*", "id_rsa*", true},
      {"*", ".env", false},  // a leading wildcard does not take a leading '.'
      {"?env", ".env", false},
      {"[.]env", ".env", false},
      {".e*", ".env", true},
      {"/home/ann/proj/src/*.rs", "**/halvion/korva**", false},  // '*' cannot take '/'
      {"/home/ann/*/log.db", "/home/ann/data/**", true},
      {"/home/ann/*", "/home/ann/data", true},
      {"/home/ann/x*/log.db", "/home/ann/data/**", false},
      {"/proc/*/environ", "**/proc/*/environ", true},
      {"/proc/[0-9]*/task/*/environ", "**/proc/*/task/*/environ", true},
      {"/proc/self/env*", "**/proc/*/environ", true},
      {"/proc/self/status", "**/proc/*/environ", false},
      {"/home/j?rgen/x", "/home/j\xc3\xbcrgen/x", true},  // one wildcard takes a whole character
      {"/a/[[:alpha:]]/b", "/a/q/b", true},
      {"[ab", "[ab", true},  // a bracket that never closes is an ordinary character
  };
  for (const Case& c : cases) {
    const PathPattern word(read_shell_path_word(c.word), PathPattern::Options{false, true});
    EXPECT_EQ(patterns_meet(word, PathPattern(c.rule)), c.meet) << c.word << " / " << c.rule;
  }
}

TEST(PathPatterns, RuleSyntaxAndOptions) {
  // A folder name with wildcard characters is taken literally once escaped.
  const PathPattern own(escape_pattern("/srv/a[1]*") + "/**");
  EXPECT_TRUE(patterns_meet(PathPattern(escape_pattern("/srv/a[1]*/log.db")), own));
  EXPECT_FALSE(patterns_meet(PathPattern(escape_pattern("/srv/a1x/log.db")), own));
  // "**" crosses '/' only when asked.
  const PathPattern deep(pattern_word("/p/**/x.rs"), PathPattern::Options{true, false});
  const PathPattern shallow(pattern_word("/p/**/x.rs"), PathPattern::Options{false, false});
  EXPECT_TRUE(patterns_meet(deep, PathPattern("/p/a/b/x.rs")));
  EXPECT_FALSE(patterns_meet(shallow, PathPattern("/p/a/b/x.rs")));
  EXPECT_TRUE(patterns_meet(shallow, PathPattern("/p/a/x.rs")));
  // With dot names shown a leading wildcard takes the dot.
  const PathPattern shown(read_shell_path_word("*"), PathPattern::Options{false, false});
  EXPECT_TRUE(patterns_meet(shown, PathPattern(".env")));
}

}  // namespace
}  // namespace korva
