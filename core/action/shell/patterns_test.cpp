/*
 * Holds two hand-written scanners to their regular expressions: each gets 20000 generated strings
 * whose answer must equal the Regex's, then a few fixed examples. The generators use fixed seeds,
 * so a failing string comes up again on the next run. Each comparison also counts matches, since
 * agreement on "no" alone would prove little.
 */
#include "core/action/shell/patterns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/foundation/regex.hpp"

namespace korva {
namespace {

// The hand-written tests must agree with the regular expressions they stand
// for. Short random commands built from the chunks that matter are checked
// against the patterns themselves, where backtracking costs nothing.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& chunks, int max_chunks) {
  // Both bounds are inclusive, so a count of 0 gives the empty string; chunks must not be empty,
  // or size() - 1 would wrap around.
  std::uniform_int_distribution<int> count(0, max_chunks);
  std::uniform_int_distribution<std::size_t> pick(0, chunks.size() - 1);
  std::string out;
  for (int i = count(rng); i > 0; --i) out += chunks[pick(rng)];
  return out;
}

TEST(ShellPatterns, InlineScriptFeedAgreesWithItsPattern) {
  const Regex pattern(
      "(?i)\\b(?:sh|bash|zsh|dash|ksh|fish|pwsh|powershell|cmd|python[0-9.]*|py|node|nodejs|deno|bun|perl|ruby|"
      "php|lua|osascript)(?:\\.exe)?\\s+(?:-\\S+\\s+)*(?:<<<|<\\(|<<-?\\s*\\S)");
  // Chunks are glued without separators, so "x" then "sh" gives "xsh", where no name starts at
  // "sh". A name added to the pattern is compared only if these chunks can spell it.
  const std::vector<std::string> chunks = {
      "sh", "bash", "BaSh", "python3", "python3.", "python", "2", ".", ".exe", ".EXE", "py", "node", "nodejs", "x",
      "_",  " ",    "  ",   "\t",      "\n",       "-",      "-x", "-sh", "<", "<<", "<<<", "<(", "(", "EOF", ";",
      "|",  "-u",   "a",    "cmd",     "osascript", "\"",   "'", "=", "/"};
  std::mt19937 rng(20240611);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string t = random_text(rng, chunks, 9);
    const bool expected = pattern.test(t).value();
    matched += expected ? 1 : 0;
    ASSERT_EQ(feeds_inline_script(t), expected) << "[" << t << "]";
  }
  EXPECT_GT(matched, 100);  // the sample reaches both answers
}

TEST(ShellPatterns, InlineScriptFeedExamples) {
  // In "python3.11.exe" the digits and dots run up to "3.11.", so only the end before the last dot
  // leaves ".exe" to match. After "<<", a lone '-' is enough.
  const char* yes[] = {"bash <<EOF", "python3 -u <<< 'x'", "bash <(curl x)", "PWSH.EXE -nop <<-", "cat a; sh << E",
                       "node\t-x\t-y <<<1", "python3.11.exe <<x"};
  for (const char* t : yes) EXPECT_TRUE(feeds_inline_script(t)) << t;
  // In "bash -<<EOF" the option swallows the feed.
  const char* no[] = {"bash <<", "bash << ", "xsh <<EOF", "sh", "", "bash -<<EOF", "shell <<EOF", "bash x <<EOF"};
  for (const char* t : no) EXPECT_FALSE(feeds_inline_script(t)) << t;
}

TEST(ShellPatterns, WebTokenAgreesWithItsPattern) {
  const Regex pattern("eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.");
  // Runs of base64url characters near the length limits, joined by dots
  // and other separators, with "eyJ" sometimes inside a run.
  const std::string alphabet = "eyJab9-_";
  const std::vector<std::string> joints = {".", ".", ".", " ", "+", "", "eyJ"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> parts(1, 4);
  // Lengths 0 to 14 fall on both sides of the 10-character minimum; an empty joint can merge 6 and
  // 6 into a run of 12.
  std::uniform_int_distribution<int> length(0, 14);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> joint(0, joints.size() - 1);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = (i % 2 == 0) ? "eyJ" : "";
    for (int k = parts(rng); k > 0; --k) {
      for (int c = length(rng); c > 0; --c) t += alphabet[letter(rng)];
      t += joints[joint(rng)];
    }
    const bool expected = pattern.test(t).value();
    matched += expected ? 1 : 0;
    ASSERT_EQ(has_web_token(t), expected) << "[" << t << "]";
  }
  EXPECT_GT(matched, 100);
}

TEST(ShellPatterns, WebTokenExamples) {
  EXPECT_TRUE(has_web_token("Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig"));
  EXPECT_TRUE(has_web_token("xeyJhbGciOiJIUzI1.eyJzdWIiOiIx."));  // anywhere, even glued
  // "short" has 5 characters, under the minimum of 10; the next example has 12 but lacks the
  // closing dot.
  EXPECT_FALSE(has_web_token("eyJhbGciOiJIUzI1.short."));
  EXPECT_FALSE(has_web_token("eyJhbGciOiJIUzI1.eyJzdWIiOiIx"));
  EXPECT_FALSE(has_web_token(""));
}

}  // namespace
}  // namespace korva
