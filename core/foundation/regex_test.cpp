/*
 * Runs Regex against real PCRE2 patterns and pins down what it reports for matches, misses, broken
 * UTF-8 and exhausted work limits. Results have two layers: the outer expected tells whether the
 * search finished, the inner optional whether it matched, so a miss is a value and not an error.
 */
#include "core/foundation/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

TEST(Regex, CapturesAndGroupsThatTookNoPart) {
  Regex re("(a)|(b)(c)?");
  EXPECT_EQ(re.capture_count(), 3u);
  std::string s = "xxb";
  auto m = re.find(s);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->begin(), 2u);
  EXPECT_EQ((*m)->end(), 3u);
  // Groups 1 and 3 are unset by different routes: group 1 lies below the highest set group and
  // carries PCRE2_UNSET, while group 3 lies above it and is never copied by find.
  EXPECT_FALSE((*m)->has(1));
  EXPECT_TRUE((*m)->has(2));
  EXPECT_FALSE((*m)->has(3));
  EXPECT_EQ((*m)->group(s, 2), "b");
  EXPECT_EQ((*m)->group(s, 1), "");
  EXPECT_EQ((*m)->group(s, 9), "");
}

TEST(Regex, TestFindsAnywhereAndHonoursInlineFlags) {
  Regex re("(?i)\\bcurl\\b");
  EXPECT_TRUE(re.test("x && CURL https://a").value());
  EXPECT_FALSE(re.test("libcurl").value());
  EXPECT_FALSE(re.test("").value());
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
  // \d and \s follow Unicode, and case folding works beyond ASCII.
  EXPECT_TRUE(Regex("^\\d+$").test("\xd9\xa3\xd9\xa4").value());       // Arabic-Indic 3 4
  // The literal is split because a "b" directly after \xa0 would be read as another hex digit.
  EXPECT_TRUE(Regex("a\\sb").test("a\xc2\xa0" "b").value());            // no-break space
  EXPECT_TRUE(Regex("(?i)\xc3\xa9t\xc3\xa9").test("\xc3\x89T\xc3\x89").value());  // été / ÉTÉ
  EXPECT_TRUE(Regex("\\bm\\b").test("\xc3\xa9 m \xc3\xa9").value());
  EXPECT_FALSE(Regex("\\bm\\b").test("\xc3\xa9m").value());
}

TEST(Regex, InvalidUtf8SubjectStillMatches) {
  // Broken sequences are no error; they just never match a character, not
  // even \S.
  Regex re("rm -rf (\\S+)");
  std::string s = "\xff\xfe rm -rf build\xc3 \x80";
  auto m = re.find(s);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->group(s, 1), "build");
  EXPECT_FALSE(re.test("rm -rf \xc3").value());
}

TEST(Regex, StartOffsetKeepsLookBehindContext) {
  Regex re("\\bab");
  std::string s = "xab ab";
  auto m = re.find(s, 1);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->begin(), 4u);  // "ab" at 1 is inside a word
  // 99 is past the six-byte subject, so find returns a miss before it calls PCRE2.
  auto none = re.find(s, 99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Regex, FindAllWalksNonOverlappingAndPastEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::vector<std::string> found;
  };
  // For x* on "ab" the empty matches sit at offsets 0, 1 and 2; the one at the end of the subject
  // stops the walk.
  const Case cases[] = {
      {"a+", "aa b aaa", {"aa", "aaa"}},
      {"x*", "ab", {"", "", ""}},
      {"x*", "\xc3\xa9", {"", ""}},  // one two-byte character: before and after it
      {"\\d", "", {}},
      {"", "", {""}},
  };
  for (const Case& c : cases) {
    Regex re(c.pattern);
    auto all = re.find_all(c.subject);
    ASSERT_TRUE(all.has_value()) << c.pattern;
    std::vector<std::string> got;
    for (const RegexMatch& m : *all) got.emplace_back(m.group(c.subject));
    EXPECT_EQ(got, c.found) << c.pattern;
  }
}

TEST(Regex, RunawayBacktrackingStopsWithAnError) {
  // The final b defeats each of the roughly 2^39 ways to split 40 letters among the nested
  // repeats, so the lowered limit is reached first.
  Regex re("^(a+)+$", RegexOptions{.match_limit = 100'000});
  std::string s(40, 'a');
  s += 'b';
  auto r = re.test(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().empty());
}

TEST(Regex, LiteralOptionTreatsMetacharactersAsText) {
  // Read as an expression, the open parenthesis would not compile and the constructor would end
  // the process.
  Regex re("a.b(", RegexOptions{.literal = true});
  EXPECT_TRUE(re.test("xa.b(y").value());
  EXPECT_FALSE(re.test("axb(").value());
}

TEST(Regex, MoveKeepsTheCompiledPattern) {
  Regex a("q+");
  Regex b(std::move(a));
  EXPECT_TRUE(b.test("aqq").value());
  Regex c("z");
  c = std::move(b);
  EXPECT_TRUE(c.test("q").value());
  EXPECT_EQ(c.pattern(), "q+");
}

TEST(RegexDeathTest, PatternThatDoesNotCompileIsFatalAndNamed) {
  // The second argument is itself a regular expression, matched against the error output of the
  // dying child process, hence the escaped parenthesis.
  EXPECT_DEATH(Regex("(unclosed"), "\\(unclosed");
}

}  // namespace
}  // namespace korva
