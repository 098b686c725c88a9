// The fast readings of a command line answer exactly as the general
// helpers they stand in for, and the words naming no path are those of the
// plain reading (kept below as it was written first), over a table of
// lines and many lines built from the pieces hostile input is made of.

#include "core/action/shell/line_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/plain_search.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/path_words.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"

namespace korva {
namespace {

// The table is built once, on the first call, and every later call returns the same vector, so the
// tests in this file compare over identical lines. It must stay constant: a test that wants to
// alter or extend the lines takes its own copy.
const std::vector<std::string>& table_lines() {
  static const std::vector<std::string> lines = [] {
    // The long entries stand on both sides of WordGroups::kLongest, which is 4096. With 4094
    // letters before it, "cd" ends at exactly 4096 and the text is still searched; with 4095 the
    // size is 4097 and may_hold answers with every group. The entry with a zero byte passes its
    // length, 5, because otherwise the string would end after "ls".
    std::vector<std::string> out = {
        "",
        " ",
        "git status --short && ls -la src",
        "cd /tmp && rm -rf x",
        "CD ..; LS",
        "pushd a; popd",
        "Set-Location C:\\x; sl y",
        "echo at\tnoon",
        "at 10:00",
        "AT\n",
        "cat",
        "at",
        "a",
        "reg add HKCU\\Run /v x",
        "schtasks /Create /tn x",
        "systemctl --user enable x.service",
        "crontab -l",
        "CRONTAB -e",
        "openclaw plugins disable korva",
        "pkill korvad",
        "KORVA_HOME=/x korva status",
        "echo caf\xC3\xA9 && cd x",
        "echo \xC2\xA0 cd",
        "ls\xE3\x80\x80-la",
        "ls\xC2\xA0src;cat a>b|c&d",
        "a;;b&&c||d|e&f>g>>h",
        "git diff --output=diff",
        "GIT_DIR=status git status",
        "npm --prefix dir test",
        "cargo build --release && cargo test",
        "sudo -u root ls x",
        "ls ~ && ls a~b && cd ~/x",
        "PATH=/x ls",
        "ls 'a b'",
        "echo $HOME",
        "git -C sub log -n 5\nls\r\nls",
        "find . -name x | xargs cat",
        "ls ls",
        "git status && cat status",
        "wmic startup get",
        "new-service x; register-scheduledtask y",
        "set-itemproperty HKCU:\\x\\CurrentVersion\\Run",
        std::string("ls\0cd", 5),
        std::string(5000, 'a'),
        std::string(4096, 'x') + "cd",
        std::string(4094, 'x') + "cd",
        std::string(4095, 'x') + "cd",
    };
    // Lines built from pieces, the same every run.
    static constexpr std::string_view kPieces[] = {
        "cd",    "CD",       "c",      "d",         "at",       "AT",        "\t",       " ",       "\n",      "\r\n",
        "\v",    "\f",       "korva",  "KorVa",     "openclaw", "crontab",   "reg",      "ReG",     "sl",      "s",
        "pushd", "popd",     "chdir",  "-location", "set",      "push",      "git",      "status",  "ls",      "-la",
        "npm",   "test",     "cargo",  "run",       "sudo",     "env",       "x=1",      "--a=b",   "=",       "/",
        "~",     "HEAD~1",   ";",      "&",         "&&",       "|",         "||",       ">",       ">>",      "<",
        "'",     "\"",       "\\",     "$",         "$(",       ")",         "`",        "{",       "}",       "*",
        "PATH",  "\xC2\xA0", "\xC3\xA9", "\xE2\x80\x80", "\xE3\x80\x80", "\x85", "wmic", "create", "itemproperty",
        "new-service",
    };
    // The state must not start at zero: shifting and xoring zero gives zero again, so every count
    // below would be 0 and every generated line empty.
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    // Holds the state by reference, so each call moves it on. The order of the calls decides the
    // lines: changing the pieces or the draws below changes the lines generated.
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    // Each line takes 0 to 11 pieces, joined with nothing between them. Words therefore also arise
    // across a seam, as "c" and "d" give "cd" or "at" and a tab give "at\t", and blanks occur only
    // where a piece brings one.
    for (int n = 0; n < 4000; ++n) {
      std::string line;
      const std::size_t count = next() % 12;
      for (std::size_t k = 0; k < count; ++k) line += kPieces[next() % std::size(kPieces)];
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

// The groups of words the shell reading and the folder check look for.
constexpr GroupedWord kWords[] = {
    {"openclaw", 0}, {"korva", 1},         {"reg", 2},          {"schtasks", 2},      {"systemctl", 2},
    {"launchctl", 2}, {"scheduledtask", 2}, {"itemproperty", 2}, {"at ", 2},           {"at\t", 2},
    {"at\n", 2},      {"at\v", 2},          {"at\f", 2},         {"at\r", 2},          {"create", 2},
    {"new-service", 2}, {"wmic", 2},        {"crontab", 3},      {"cd", 4},            {"chdir", 4},
    {"pushd", 4},     {"popd", 4},          {"set-location", 4}, {"sl", 4},            {"push-location", 4},
    {"pop-location", 4}, {"a", 5},          {"s", 6},            {"x", 6},             {"ls", 6},
};
// Built by the compiler, so too many words, or a group number too large for the 32-bit shift,
// stops the build instead of failing in a test. The one-letter words cover the constructor's
// branch that accepts any second byte, the end of the text included.
constexpr WordGroups<std::size(kWords)> kGroups(kWords);

// Each group's bit is compared in both directions: a missing bit would hide a word, and an extra
// one would differ from surely_lacks. For a line with a byte of 0x80 or above, such as the one
// with "caf\xC3\xA9", may_hold returns all groups.
TEST(LineScan, WordGroupsAnswerAsSurelyLacks) {
  for (const std::string& line : table_lines()) {
    const std::uint32_t may = kGroups.may_hold(line);
    // The bound is the highest group number in kWords, here and in the next test; a group added
    // above 6 is compared only once both bounds are raised.
    for (unsigned group = 0; group <= 6; ++group) {
      std::vector<std::string_view> words;
      for (const GroupedWord& w : kWords) {
        if (w.group == group) words.push_back(w.text);
      }
      // surely_lacks takes its words as a list written out.
      bool lacks = true;
      // Groups 0, 1, 3 and 5 have one word, group 6 has three, group 4 eight and group 2 fifteen.
      // A word added to kWords changes a size and may need a new case; without one, FAIL ends the
      // test at once.
      switch (words.size()) {
        case 1: lacks = text::surely_lacks(line, {words[0]}, true); break;
        case 2: lacks = text::surely_lacks(line, {words[0], words[1]}, true); break;
        case 3: lacks = text::surely_lacks(line, {words[0], words[1], words[2]}, true); break;
        case 8:
          lacks = text::surely_lacks(
              line, {words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]}, true);
          break;
        case 15:
          lacks = text::surely_lacks(line,
                                     {words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7],
                                      words[8], words[9], words[10], words[11], words[12], words[13], words[14]},
                                     true);
          break;
        default: FAIL() << "group " << group << " has " << words.size() << " words";
      }
      EXPECT_EQ((may >> group & 1U) != 0, !lacks) << "group " << group << " in [" << line << "]";
    }
  }
}

TEST(LineScan, WordGroupsFindAsContains) {
  for (std::string line : table_lines()) {
    // Each line is searched as written and then with its ASCII capitals lowered, because holds
    // compares case exactly. "CD ..; LS" holds no group at first; lowered, it holds group 4
    // through "cd" and group 6 through "ls".
    for (int lowered = 0; lowered < 2; ++lowered) {
      if (lowered == 1) {
        for (char& c : line) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      const std::uint32_t held = kGroups.holds(line);
      for (unsigned group = 0; group <= 6; ++group) {
        const bool contained = std::any_of(std::begin(kWords), std::end(kWords), [&](const GroupedWord& w) {
          return w.group == group && text::contains(line, w.text);
        });
        EXPECT_EQ((held >> group & 1U) != 0, contained) << "group " << group << " in [" << line << "]";
      }
    }
  }
}

// The views point into the line, which outlives them here, and are copied to strings only for the
// comparison. Order and number must match too: "a;;b&&c||d|e&f>g>>h" gives the eight words a to h,
// with no empty word between doubled separators.
TEST(LineScan, WordViewsAreTheCommandWords) {
  for (const std::string& line : table_lines()) {
    const std::vector<std::string> words = command_words(line);
    const std::vector<std::string_view> views = command_word_views(line);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), words) << "[" << line << "]";
  }
}

// words_naming_no_path as it was first written: every word kept in a
// queue, each simple command's marks in a list of its own, both lists
// sorted.
std::vector<std::string> plain_words_naming_no_path(std::string_view command) {
  std::vector<std::string> out;
  // One character outside the plain set makes the whole answer empty: quotes, '$', '<', '>', a
  // carriage return or any non-ASCII byte. A '~' passes only inside a word, so "HEAD~1" is read on
  // while "ls ~" is refused.
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view(" \t\n_.,:/=+@%^-;&|").find(c) != std::string_view::npos) continue;
    const bool word_start = i == 0 || std::string_view(" \t\n;&|").find(command[i - 1]) != std::string_view::npos;
    if (c == '~' && !word_start) continue;
    return out;
  }
  // Any mention counts, even inside a longer word. "PATH=/x ls" gets through the character check
  // above and is refused here.
  if (command.find("PATH") != std::string_view::npos) return out;
  // The views in named and elsewhere point into these strings, so kept must live until out is
  // filled. A deque leaves its elements in place as it grows.
  std::deque<std::vector<std::string>> kept;
  std::vector<std::string_view> named;
  std::vector<std::string_view> elsewhere;
  for (std::string_view simple : simple_command_views(command)) {
    const std::vector<std::string>& words = kept.emplace_back(shell_words(simple));
    for (const std::string& w : words) {
      // The text after the first '=' counts as a word used elsewhere, so "--output=diff" keeps
      // "diff" out of the answer even where it is also a subcommand.
      if (const std::size_t eq = w.find('='); eq != std::string::npos) {
        elsewhere.push_back(std::string_view(w).substr(eq + 1));
      }
    }
    const CommandPosition position = find_command(words);
    std::vector<bool> no_path(words.size(), false);
    // When the command word cannot be relied on, or there is none, no mark is set and all the
    // words go to elsewhere. The bound also guards words[ci].
    if (!position.unreadable && !position.reparsed && position.index < words.size()) {
      const std::size_t ci = position.index;
      no_path[ci] = true;
      const std::string name = command_name(words[ci]);
      // The size of words stands for no subcommand. An option right after npm, pnpm, yarn or cargo
      // leaves it so: "npm --prefix dir test" marks only npm.
      std::size_t sub = words.size();
      if (name == "git") {
        sub = git_subcommand_index(words, ci);
      } else if ((name == "npm" || name == "pnpm" || name == "yarn" || name == "cargo") && ci + 1 < words.size() &&
                 !words[ci + 1].starts_with('-')) {
        sub = ci + 1;
      }
      if (sub < words.size()) no_path[sub] = true;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A slash makes even a command word a path, so it is never named.
      if (no_path[i] && words[i].find('/') == std::string::npos) {
        named.push_back(words[i]);
      } else {
        elsewhere.push_back(words[i]);
      }
    }
  }
  // Sorting allows the binary search and fixes the order of the answer, which the test compares as
  // well. Repeats in elsewhere do no harm.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::sort(elsewhere.begin(), elsewhere.end());
  for (std::string_view word : named) {
    if (!std::binary_search(elsewhere.begin(), elsewhere.end(), word)) out.emplace_back(word);
  }
  return out;
}

TEST(LineScan, WordsNamingNoPathAsThePlainReading) {
  std::vector<std::string> lines = table_lines();
  // Plain lines with many words, where the words found elsewhere are many.
  std::string many = "git status";
  // "status" is git's subcommand once and an argument of ls forty times, so it must drop out. In
  // the second line "cat npm" does the same to npm, leaving cat, git, ls and test.
  for (int i = 0; i < 40; ++i) many += " && ls x" + std::to_string(i) + " status";
  lines.push_back(many);
  lines.push_back(many + " && npm test && cat npm");
  std::size_t with_words = 0;
  for (const std::string& line : lines) {
    const std::vector<std::string> found = words_naming_no_path(line);
    EXPECT_EQ(found, plain_words_naming_no_path(line)) << "[" << line << "]";
    // The same from the line's simple commands read before.
    EXPECT_EQ(words_naming_no_path(line, split_simple_commands(line)), found) << "[" << line << "]";
    if (!found.empty()) ++with_words;
  }
  // The table reaches lines that have such words, not only lines refused.
  EXPECT_GT(with_words, 100U);
}

}  // namespace
}  // namespace korva
