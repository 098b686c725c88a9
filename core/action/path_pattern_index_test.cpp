#include "core/action/path_pattern_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/action/path_class_parts.hpp"
#include "core/action/path_pattern.hpp"

namespace korva {
namespace {

// The words a command may give: folders that lead to the rows of the lists
// and away from them, and names with every kind of wildcard.
std::vector<std::string> sample_words() {
  const char* starts[] = {"", "/", "/home/ann/", "/home/ann/proj/tmp/", "./", "~/", "/proc/1/", "c:/users/ann/",
                          "/home/*/", "/*/ann/", "/home/ann/.config/"};
  const char* middles[] = {"", ".ssh/", ".aws/", "gcloud/", "*/", "?ssh/", "[.]ssh/", ".*/", "task/7/",
                           ".claude/", "halvion/korva/", "fd/"};
  const char* names[] = {"*",         "*.log",    "id_rsa*",    "id_*",     "*.pem",       "credentials",
                         "environ",   "?nviron",  ".bashrc",    "*rc",      "[a-z]*",      "daemon.toke?",
                         "korva.yaml", "*.json",  "settings*.json", "claude.md", "*/*",     "m?m",
                         "[!x]*",     ".env*",    "x[/]y",      "crontab",  "hooks",       ""};
  std::vector<std::string> out;
  for (const char* s : starts) {
    for (const char* m : middles) {
      for (const char* n : names) out.push_back(std::string(s) + m + n);
    }
  }
  return out;
}

TEST(PathPatternIndex, MeetsExactlyThePatternsTheDirectComparisonMeets) {
  const std::vector<std::string> words = sample_words();
  std::vector<std::size_t> met;
  for (const PathPatternIndex* index : path_parts::path_rule_indexes()) {
    ASSERT_GT(index->size(), 0u);
    for (const std::string& text : words) {
      // As a shell word (wildcards in one part, with and without hidden
      // dot names), as written for a tool that reads "**" across folders,
      // and as fixed text.
      const PathPattern forms[] = {
          PathPattern(read_shell_path_word(text), PathPattern::Options{false, true}),
          PathPattern(read_shell_path_word(text), PathPattern::Options{false, false}),
          PathPattern(pattern_word(text), PathPattern::Options{true, false}),
          PathPattern(escape_pattern(text)),
      };
      for (const PathPattern& word : forms) {
        std::vector<std::size_t> direct;
        for (std::size_t k = 0; k < index->size(); ++k) {
          if (patterns_meet_directly(word, index->at(k))) direct.push_back(k);
        }
        index->meeting(word, met);
        ASSERT_EQ(met, direct) << text;
        ASSERT_EQ(index->any_meets(word), !direct.empty()) << text;
      }
    }
  }
}

TEST(PathPatternIndex, QuickTestNeverDropsAPairThatMeets) {
  struct Case {
    const char* word;
    const char* rule;
    bool meet;
  };
  // Pairs whose fixed texts sit at the edges of what the quick test reads:
  // pieces across several parts, a part that must be a whole folder name,
  // a fixed end shorter than the other's.
  const Case cases[] = {
      {"/home/ann/.ssh/*", "**/.ssh/**", true},
      {"/home/ann/.sshx/*", "**/.ssh/**", false},
      {"/home/ann/x.ssh/*", "**/.ssh/**", false},
      {"/home/ann/*/id_rsa", "**/.ssh/**", true},
      {"/home/ann/.s?h/k", "**/.ssh/**", true},
      {"/home/ann/.config/*/credentials.db", "**/.config/gcloud/**", true},
      {"/home/ann/.config/g*d/x", "**/.config/gcloud/**", true},
      {"/home/ann/.config/g*x/x", "**/.config/gcloud/**", false},
      {"/home/ann/*.config/gcloud", "**/.config/gcloud/**", false},
      {"/home/ann/*.config/gcloud/x", "**/.config/gcloud/**", true},
      {"/tmp/*.log", "**/.bashrc", false},
      {"/tmp/*c", "**/.bashrc", true},
      {"/proc/*/environ", "**/proc/*/environ", true},
      {"/proc/1/task/2/env*", "**/proc/*/task/*/environ", true},
      {"/proc/environ", "**/proc/*/environ", false},
      {"a", "a", true},
      {"", "", true},
      {"/", "**", true},
  };
  for (const Case& c : cases) {
    const PathPattern word(read_shell_path_word(c.word), PathPattern::Options{false, false});
    const PathPattern rule(c.rule);
    EXPECT_EQ(patterns_meet_directly(word, rule), c.meet) << c.word << " / " << c.rule;
    EXPECT_EQ(patterns_meet(word, rule), c.meet) << c.word << " / " << c.rule;
    if (c.meet) {
      EXPECT_TRUE(patterns_may_meet(word, rule)) << c.word << " / " << c.rule;
    }
  }
}

}  // namespace
}  // namespace korva
