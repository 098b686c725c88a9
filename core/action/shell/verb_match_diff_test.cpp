// Temporary: the new verbs-table matching against the one it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "core/action/lower_case.hpp"
#include "core/action/shell/classifier_parts.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"

namespace korva {
namespace old_match {
using namespace shell_parts;
bool token_matches(std::string_view token, std::string_view word, std::string_view lower_word) {
  std::string lowered_token;
  std::string_view t = token;
  std::string_view w = word;
  if (!token.starts_with('-')) {
    // The table's words are nearly all lower case already; only a word with
    // a capital is copied to lower it.
    if (std::any_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered_token = ascii_lower(token);
      t = lowered_token;
    }
    w = lower_word;
  }
  // A one-letter option counts inside a cluster of one-letter options
  // ("-vR" holds -R), and a long option by any beginning of its name, as
  // programs that read their options with getopt take it.
  if (t.size() >= 2 && t[0] == '-' && t[1] != '-' && std::isalpha(static_cast<unsigned char>(t[1])) &&
      (t.size() == 2 || (t.size() == 3 && t[2] == '*'))) {
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      for (std::size_t i = 1; i < w.size() && std::isalnum(static_cast<unsigned char>(w[i])); ++i) {
        if (w[i] == t[1]) return true;
      }
    }
  } else if (t.starts_with("--") && !t.ends_with('*') && w.starts_with("--") && w.size() > 2) {
    const std::string_view typed = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                         : w.find('=') - 2);
    if (!typed.empty() && t.substr(2).starts_with(typed)) return true;
  }
  if (t.ends_with('*')) return w.starts_with(t.substr(0, t.size() - 1));
  // A leading '*' makes a token a suffix ("*:destroy").
  if (t.size() > 1 && t.front() == '*') return w.ends_with(t.substr(1));
  return t == w;
}

// The tokens of a pattern from `p` against the words from `at`: "..."
// stands for any number of words (none included).
bool tokens_match(std::span<const std::string> pattern, std::span<const std::string> rest,
                  std::span<const std::string> lower_rest, std::size_t at) {
  for (std::size_t p = 0; p < pattern.size(); ++p, ++at) {
    if (pattern[p] == "...") {
      for (std::size_t from = at; from <= rest.size(); ++from) {
        if (tokens_match(pattern.subspan(p + 1), rest, lower_rest, from)) return true;
      }
      return false;
    }
    if (at >= rest.size() || !token_matches(pattern[p], rest[at], lower_rest[at])) return false;
  }
  return true;
}

bool pattern_matches(const std::vector<std::string>& pattern, std::span<const std::string> rest,
                     std::span<const std::string> lower_rest) {
  if (pattern.empty()) return false;
  // "^" first ties the pattern to the first word (for git, its
  // subcommand); "..." within it skips any words. Such a pattern holds at
  // most one "...", so the search stays linear in the words.
  if (pattern.front() == "^") {
    return tokens_match(std::span<const std::string>(pattern).subspan(1), rest, lower_rest, 0);
  }
  if (pattern.size() > rest.size()) return false;
  for (std::size_t at = 0; at + pattern.size() <= rest.size(); ++at) {
    bool all = true;
    for (std::size_t k = 0; k < pattern.size() && all; ++k) all = token_matches(pattern[k], rest[at + k], lower_rest[at + k]);
    if (all) return true;
  }
  return false;
}

bool verb_names(const Verb& verb, std::string_view name) {
  for (const std::string& c : verb.cmd) {
    if (c == name) return true;
    if (c.ends_with('*') && name.starts_with(std::string_view(c).substr(0, c.size() - 1))) return true;
  }
  return false;
}

ActionKind verb_action(std::string_view action) {
  if (action == "delete") return ActionKind::Delete;
  if (action == "push") return ActionKind::Push;
  if (action == "pay") return ActionKind::Pay;
  if (action == "share") return ActionKind::Share;
  if (action == "spend") return ActionKind::Spend;
  if (action == "send") return ActionKind::Send;
  return ActionKind::Write;
}

void add_verb_targets(std::string_view rule, std::span<const std::string> rest, std::vector<std::string>& targets) {
  if (rule == "find") {
    for (const std::string& w : rest) {
      if (w.starts_with('-') || w.starts_with('(') || w == "!") break;
      targets.push_back(w);
    }
  } else if (rule == "dd") {
    for (const std::string& w : rest) {
      if (w.starts_with("of=")) targets.push_back(w.substr(3));
    }
  } else if (rule == "last") {
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      if (!is_option(*it)) {
        targets.push_back(*it);
        break;
      }
    }
  } else if (rule == "after_first") {
    for (std::string& p : path_args(rest, 1)) targets.push_back(std::move(p));
  }
}

// The rows of the verbs table that may name a command, in table order,
// found with one look-up: a name a row lists in full maps to every row
// that names it (prefix rows included); any other name can only be named
// by a prefix row.
struct VerbRows {
  std::unordered_map<std::string_view, std::vector<const Verb*>> by_name;
  std::vector<const Verb*> prefixed;
  // For a row whose every pattern is tied to the first word by a plain
  // lower-case word ("^ stash clear"), the words it can start with: a
  // command whose first word is none of them cannot hit the row, which is
  // then passed over without trying its patterns one by one.
  // Kept by the row's place in the table; empty for a row not so tied.
  // The lists are a few words long, so they are searched in order.
  std::vector<std::vector<std::string>> anchored;
  const Verb* first_row = nullptr;

  const std::vector<std::string>& anchors(const Verb* row) const {
    return anchored[static_cast<std::size_t>(row - first_row)];
  }
};

// A pattern word that token_matches compares as it stands with the
// lowered word: no option, no '*', no capital, not "...".
bool plain_word(const std::string& token) {
  return !token.empty() && token.front() != '-' && token != "..." && token.find('*') == std::string::npos &&
         std::none_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

const VerbRows& verb_rows() {
  static const VerbRows rows = [] {
    VerbRows out;
    const std::span<const Verb> table = verbs_table();
    for (const Verb& verb : table) {
      bool prefix = false;
      for (const std::string& c : verb.cmd) {
        if (c.ends_with('*')) {
          prefix = true;
        } else {
          out.by_name.try_emplace(c);
        }
      }
      if (prefix) out.prefixed.push_back(&verb);
    }
    for (auto& [name, list] : out.by_name) {
      for (const Verb& verb : table) {
        if (verb_names(verb, name)) list.push_back(&verb);
      }
    }
    out.first_row = table.data();
    out.anchored.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Verb& verb = table[i];
      const bool tied = !verb.when.empty() && std::all_of(verb.when.begin(), verb.when.end(), [](const auto& pattern) {
        return pattern.size() >= 2 && pattern.front() == "^" && plain_word(pattern[1]);
      });
      if (!tied) continue;
      std::vector<std::string>& firsts = out.anchored[i];
      for (const auto& pattern : verb.when) {
        if (std::find(firsts.begin(), firsts.end(), pattern[1]) == firsts.end()) firsts.push_back(pattern[1]);
      }
    }
    return out;
  }();
  return rows;
}

std::optional<ActionKind> old_verbs_table_action(std::string_view name, std::span<const std::string> rest,
                                             ShellVerdict& verdict) {
  std::vector<std::string> lower_rest;
  // "--name=value" is matched as the option and its value, two words.
  std::vector<std::string> split_rest;
  std::span<const std::string> match_rest = rest;
  bool lowered = false;
  const VerbRows& rows = verb_rows();
  const auto found = rows.by_name.find(name);
  for (const Verb* row : found != rows.by_name.end() ? found->second : rows.prefixed) {
    const Verb& verb = *row;
    if (!verb_names(verb, name)) continue;
    bool hit = verb.when.empty();
    if (!hit) {
      if (!lowered) {
        const bool any_joined = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
          return w.starts_with("--") && w.find('=') != std::string::npos;
        });
        if (any_joined) {
          for (const std::string& w : rest) {
            const std::size_t eq = w.find('=');
            if (w.starts_with("--") && eq != std::string::npos) {
              split_rest.push_back(w.substr(0, eq));
              split_rest.push_back(w.substr(eq + 1));
            } else {
              split_rest.push_back(w);
            }
          }
          match_rest = split_rest;
        }
        lower_rest.reserve(match_rest.size());
        for (const std::string& w : match_rest) lower_rest.push_back(lower_case(w));
        lowered = true;
      }
      const std::vector<std::string>& firsts = rows.anchors(row);
      const bool may_hit = firsts.empty() || (!lower_rest.empty() && std::find(firsts.begin(), firsts.end(),
                                                                              lower_rest.front()) != firsts.end());
      for (const auto& pattern : verb.when) {
        if (!may_hit) break;
        if (pattern_matches(pattern, match_rest, lower_rest)) {
          hit = true;
          break;
        }
      }
    }
    if (hit && !verb.unless.empty()) {
      for (const auto& pattern : verb.unless) {
        if (pattern_matches(pattern, match_rest, lower_rest)) {
          hit = false;
          break;
        }
      }
    }
    if (!hit) continue;
    verdict.irreversible = verdict.irreversible || verb.irreversible;
    add_verb_targets(verb.targets, rest, verdict.targets);
    return verb_action(verb.action);
  }
  return std::nullopt;
}


}  // namespace old_match

namespace {

TEST(VerbMatchDifferential, SameAsBefore) {
  std::vector<std::string> pool = {"", "-", "--", "=", "a", "x", "FOO", "İ", "\xE2\x84\xAA" "ey", "K", "-vR", "-Rf", "-fR",
                                   "--force=1", "--for", "--f", "--", "--=x", "--stdin=", "of=/dev/sda", "OF=x",
                                   "\xff", "Stash", "CHECKOUT", "cheCKout", "-F", "-W", "-w", "-S", "-s", "/T", "/t",
                                   "...", "^", "*", "x:destroy", "X:DESTROY", "delete-me", "DELETE", "--delete-branch",
                                   "--delete-destination=x", "type=bind,source=/,x", "TYPE=BIND,SOURCE=/,y", "~:x", "/:a",
                                   "push", "public", "ACCESS", "access", "dist-tag", "rm", "RM", "--staged", "-Sp", "-pS",
                                   "ſtash", "\xC4\xB0" "nfo", "--Force", "--FORCE", "--Forc=e", "-R", "-rR", "-1R", "-R*"};
  std::set<std::string> names = {"mkfs.ext4", "mkfs", "MKFS", "unknown", "", "Git"};
  for (const Verb& verb : verbs_table()) {
    for (const std::string& c : verb.cmd) names.insert(c);
    for (const auto& list : {verb.when, verb.unless}) {
      for (const auto& p : list) {
        for (const std::string& t : p) {
          pool.push_back(t);
          pool.push_back(ascii_lower(t));
          std::string up = t;
          for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          pool.push_back(up);
          pool.push_back(t + "=v");
          pool.push_back(t + "x");
          pool.push_back("x" + t);
          if (t.size() > 1) pool.push_back(t.substr(0, t.size() - 1));
          if (t.size() > 3) pool.push_back(t.substr(0, 3));
          pool.push_back(t + "\xC4\xB0");
        }
      }
    }
  }
  std::mt19937 rng(12345);
  std::size_t compared = 0;
  std::size_t hits = 0;
  for (const std::string& name : names) {
    for (int round = 0; round < 6000; ++round) {
      const std::size_t n = rng() % 7;
      std::vector<std::string> rest;
      for (std::size_t i = 0; i < n; ++i) rest.push_back(pool[rng() % pool.size()]);
      ShellVerdict a;
      ShellVerdict b;
      const auto got = shell_parts::verbs_table_action(name, rest, a);
      const auto want = old_match::old_verbs_table_action(name, rest, b);
      ++compared;
      if (want) ++hits;
      std::string shown = name;
      for (const auto& w : rest) shown += " [" + w + "]";
      ASSERT_EQ(got, want) << shown;
      ASSERT_EQ(a.irreversible, b.irreversible) << shown;
      ASSERT_EQ(a.targets, b.targets) << shown;
    }
  }
  // Words made from the rows' own patterns, so that the rows are hit.
  const auto variant = [&](const std::string& t) -> std::string {
    switch (rng() % 9) {
      case 0: return ascii_lower(t);
      case 1: {
        std::string up = t;
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return up;
      }
      case 2: return t + "=v";
      case 3: return t.size() > 3 ? t.substr(0, t.size() - 2) : t;
      case 4: return t.ends_with('*') ? t.substr(0, t.size() - 1) + "xyz" : t;
      case 5: return t.starts_with('*') ? "abc" + t.substr(1) : t;
      case 6: return "\xC4\xB0" + t;
      default: return t;
    }
  };
  for (const Verb& verb : verbs_table()) {
    for (const auto& list : {verb.when, verb.unless}) {
      for (const auto& p : list) {
        for (int round = 0; round < 400; ++round) {
          std::vector<std::string> rest;
          if (rng() % 3 == 0) rest.push_back(pool[rng() % pool.size()]);
          for (const std::string& t : p) {
            if (t == "^") continue;
            if (t == "...") {
              for (std::size_t k = rng() % 3; k > 0; --k) rest.push_back(pool[rng() % pool.size()]);
              continue;
            }
            rest.push_back(variant(t));
          }
          if (rng() % 2 == 0) rest.push_back(pool[rng() % pool.size()]);
          for (const auto& more : {verb.unless, verb.when}) {
            if (!more.empty() && rng() % 3 == 0) {
              for (const std::string& t : more[rng() % more.size()]) rest.push_back(variant(t));
            }
          }
          for (const std::string& name : verb.cmd) {
            const std::string named = name.ends_with('*') ? name.substr(0, name.size() - 1) + ".x" : name;
            ShellVerdict a;
            ShellVerdict b;
            const auto got = shell_parts::verbs_table_action(named, rest, a);
            const auto want = old_match::old_verbs_table_action(named, rest, b);
            ++compared;
            if (want) ++hits;
            std::string shown = named;
            for (const auto& w : rest) shown += " [" + w + "]";
            ASSERT_EQ(got, want) << shown;
            ASSERT_EQ(a.irreversible, b.irreversible) << shown;
            ASSERT_EQ(a.targets, b.targets) << shown;
          }
        }
      }
    }
  }
  std::printf("compared %zu, %zu hits\n", compared, hits);
}

}  // namespace
}  // namespace korva
