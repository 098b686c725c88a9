// The action of one command by its name and words: the first row of the
// shell-verbs table that matches, or else what the classifier knows of
// common tools (git, package managers, web clients, readers).

#include "core/foundation/ascii_text.hpp"
#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unordered_map>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

const Regex& upload_pattern() {
  static const Regex re(
      "(?i)(\\s-d\\b|\\s--data\\S*|\\s-f\\b|\\s--form\\b|\\s-t\\b|\\s--upload-file|\\s--json|-x\\s*(post|put|patch|"
      "delete)|--request\\s+(post|put|patch|delete)|-method\\s+(post|put|patch|delete)|-body\\b|-infile\\b|"
      "authorization:|x-api-key|\\sbearer\\s)");
  return re;
}

// Whether the arguments hold a piece that one of the upload pattern's
// alternatives needs, so that the pattern is run only where it can meet.
// The pattern is run on the arguments joined with blanks; as no piece
// holds a blank, each is looked for in the words one by one. Text outside
// ASCII is always searched: letters there may match ASCII ones without
// regard to case.
bool may_upload(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (std::any_of(arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
  }
  for (const std::string& arg : args) {
    const LowerCased lowered(arg);
    const std::string_view lower = lowered;
    for (std::string_view piece : {"--data", "--form", "--upload-file", "--json", "-x", "--request", "-method",
                                   "-body", "-infile", "authorization:", "x-api-key", "bearer"}) {
      if (contains(lower, piece)) return true;
    }
    // -d, -f and -t count as words of their own only; a word ends at a
    // blank.
    for (std::size_t at = lower.find('-'); at != std::string_view::npos; at = lower.find('-', at + 1)) {
      if (at + 1 >= lower.size() || (lower[at + 1] != 'd' && lower[at + 1] != 'f' && lower[at + 1] != 't')) continue;
      if (at + 2 == lower.size()) return true;
      const auto next = static_cast<unsigned char>(lower[at + 2]);
      if (!std::isalnum(next) && next != '_') return true;
    }
  }
  return false;
}

// ---- Words compared without regard to ASCII case ---------------------------


bool is_ascii(std::string_view text) {
  // All bytes are looked at, with no early way out, which the compiler
  // turns into a few wide steps for a short word.
  unsigned char all = 0;
  for (const char c : text) all |= static_cast<unsigned char>(c);
  return all < 0x80;
}

// Whether `lower` (already lowered) equals the piece of `text` at `at`,
// with the text's ASCII capitals taken as small letters when `fold`.
bool same_at(std::string_view text, std::size_t at, std::string_view lower, bool fold) {
  if (!fold) return text.compare(at, lower.size(), lower) == 0;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (ascii_lower(text[at + i]) != lower[i]) return false;
  }
  return true;
}

// One word of a command as the table's patterns see it: as written, for
// the option tokens, and lowered, for the others. An ASCII word is lowered
// as it is compared (`fold`); any other word is lowered once, in full, and
// its lowered form kept.
struct MatchWord {
  // Kept as pointers and sizes, so that an array of words is made without
  // setting each.
  const char* raw_data;
  std::size_t raw_size;
  const char* lower_data;
  std::size_t lower_size;
  bool fold;

  std::string_view raw() const { return {raw_data, raw_size}; }
  std::string_view lower() const { return {lower_data, lower_size}; }
};

// ---- The table's patterns, read once ---------------------------------------

// One token of a pattern, with what decides how it matches worked out
// once. A token that does not start with '-' is compared, ASCII-lowered,
// with the lowered word; an option token with the word as written.
struct Token {
  enum class End : std::uint8_t { Exact, Prefix, Suffix };
  std::string text;          // the token, ASCII-lowered unless it is an option
  std::string_view stem;     // Exact: the text; Prefix: without the '*'; Suffix: after the '*'
  End end = End::Exact;
  bool folded = false;       // compared with the lowered word
  bool any_words = false;    // "..." in a pattern tied to the first word
  char letter = 0;           // "-x" or "-x*": counts inside a cluster of one-letter options
  bool long_option = false;  // "--name": counts for any beginning of the name

  explicit Token(const std::string& token, bool tied) {
    if (tied && token == "...") {
      any_words = true;
      return;
    }
    folded = !token.starts_with('-');
    text = folded ? ascii_lower(token) : token;
    const std::string_view t = text;
    // A one-letter option counts inside a cluster of one-letter options
    // ("-vR" holds -R), and a long option by any beginning of its name, as
    // programs that read their options with getopt take it.
    if (t.size() >= 2 && t[0] == '-' && t[1] != '-' && std::isalpha(static_cast<unsigned char>(t[1])) &&
        (t.size() == 2 || (t.size() == 3 && t[2] == '*'))) {
      letter = t[1];
    } else if (t.starts_with("--") && !t.ends_with('*')) {
      long_option = true;
    }
    if (t.ends_with('*')) {
      end = End::Prefix;
      stem = t.substr(0, t.size() - 1);
    } else if (t.size() > 1 && t.front() == '*') {
      // A leading '*' makes a token a suffix ("*:destroy").
      end = End::Suffix;
      stem = t.substr(1);
    } else {
      stem = t;
    }
  }
  // `stem` views `text`: a copy would view the original's text.
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  Token(Token&&) = delete;

  bool matches(const MatchWord& word) const {
    std::string_view w = word.raw();
    bool fold = false;
    if (folded) {
      w = word.lower();
      fold = word.fold;
    } else if (letter != 0) {
      if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
        for (std::size_t i = 1; i < w.size() && std::isalnum(static_cast<unsigned char>(w[i])); ++i) {
          if (w[i] == letter) return true;
        }
      }
    } else if (long_option && w.starts_with("--") && w.size() > 2) {
      const std::string_view typed = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                           : w.find('=') - 2);
      if (!typed.empty() && std::string_view(text).substr(2).starts_with(typed)) return true;
    }
    switch (end) {
      case End::Prefix:
        return w.size() >= stem.size() && same_at(w, 0, stem, fold);
      case End::Suffix:
        return w.size() >= stem.size() && same_at(w, w.size() - stem.size(), stem, fold);
      case End::Exact:
        break;
    }
    return w.size() == stem.size() && same_at(w, 0, stem, fold);
  }
};

// A pattern of the table: its tokens in order. "^" first ties it to the
// first word (for git, its subcommand), and "..." within such a pattern
// stands for any number of words (none included); elsewhere both are
// words like any other.
struct Pattern {
  bool tied = false;
  std::vector<std::unique_ptr<Token>> tokens;  // without the leading "^"
};

Pattern compile_pattern(const std::vector<std::string>& words) {
  Pattern out;
  out.tied = !words.empty() && words.front() == "^";
  for (std::size_t i = out.tied ? 1 : 0; i < words.size(); ++i) {
    out.tokens.push_back(std::make_unique<Token>(words[i], out.tied));
  }
  return out;
}

using Tokens = std::span<const std::unique_ptr<Token>>;

// The tokens from the first against the words from `at`.
bool tokens_match(Tokens tokens, std::span<const MatchWord> words, std::size_t at) {
  for (std::size_t p = 0; p < tokens.size(); ++p, ++at) {
    if (tokens[p]->any_words) {
      for (std::size_t from = at; from <= words.size(); ++from) {
        if (tokens_match(tokens.subspan(p + 1), words, from)) return true;
      }
      return false;
    }
    if (at >= words.size() || !tokens[p]->matches(words[at])) return false;
  }
  return true;
}

bool pattern_matches(const Pattern& pattern, std::span<const MatchWord> words) {
  // A pattern tied to the first word holds at most one "...", so the
  // search stays linear in the words.
  if (pattern.tied) return tokens_match(pattern.tokens, words, 0);
  const Tokens tokens = pattern.tokens;
  if (tokens.empty() || tokens.size() > words.size()) return false;
  for (std::size_t at = 0; at + tokens.size() <= words.size(); ++at) {
    bool all = true;
    for (std::size_t k = 0; k < tokens.size() && all; ++k) all = tokens[k]->matches(words[at + k]);
    if (all) return true;
  }
  return false;
}

bool any_matches(const std::vector<Pattern>& patterns, std::span<const MatchWord> words) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const Pattern& pattern) { return pattern_matches(pattern, words); });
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
  if (action == "secret") return ActionKind::Secret;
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

// A pattern word that is compared as it stands with the lowered word: no
// option, no '*', no capital, not "...".
bool plain_word(const std::string& token) {
  return !token.empty() && token.front() != '-' && token != "..." && token.find('*') == std::string::npos &&
         std::none_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether `word` is a cluster of short options ("-m", "-Im") holding one
// of `letters`, as a short option token of a pattern takes it.
bool holds_option_letter(std::string_view word, std::string_view letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (std::size_t i = 1; i < word.size() && std::isalnum(static_cast<unsigned char>(word[i])); ++i) {
    if (letters.find(word[i]) != std::string_view::npos) return true;
  }
  return false;
}

// A row of the verbs table with its patterns read.
struct Row {
  const Verb* verb = nullptr;
  std::vector<Pattern> when;
  std::vector<Pattern> unless;
  ActionKind action = ActionKind::Write;
  // For a row whose every pattern is tied to the first word by a plain
  // lower-case word ("^ stash clear"), the words it can start with: a
  // command whose first word is none of them cannot hit the row, which is
  // then passed over without trying its patterns one by one. Empty for a
  // row not so tied. The lists are a few words long, so they are searched
  // in order.
  std::vector<std::string> anchors;
  // For a row whose every pattern is tied to the first word by a short
  // option ("^ -m keyring"), the option letters: a command whose first
  // word is no short option holding one of them cannot hit the row.
  std::string option_letters;
  // The beginnings the row names commands by ("mkfs*"), without the '*'.
  std::vector<std::string> prefixes;
};

// The rows that name one command in full, in table order, and the same
// rows sorted by the first word after the name: a row tied to its first
// words (`anchors`) can only hit a command whose first word is one of
// them, so for each such word the rows that may hit are kept ready (the
// rows tied to it and the rows tied to none, in table order), and any
// other first word, or none, meets only the untied rows.
struct NamedRows {
  std::vector<const Row*> all;
  std::unordered_map<std::string_view, std::vector<const Row*>> by_first;
  std::vector<const Row*> untied;

  std::span<const Row* const> for_first(std::string_view lowered_first) const {
    const auto found = by_first.find(lowered_first);
    return found != by_first.end() ? std::span<const Row* const>(found->second) : std::span<const Row* const>(untied);
  }
};

// The rows of the verbs table that may name a command, in table order,
// found with one look-up: a name a row lists in full maps to every row
// that names it (prefix rows included); any other name can only be named
// by a prefix row.
struct VerbRows {
  std::vector<Row> rows;
  std::unordered_map<std::string_view, NamedRows> by_name;
  std::vector<const Row*> prefixed;
  // A name that no key of `by_name` can be is not looked up.
  NameShapes listed;

  const NamedRows* naming(std::string_view name) const {
    if (!listed.may_hold(name)) return nullptr;
    const auto found = by_name.find(name);
    return found != by_name.end() ? &found->second : nullptr;
  }
};

const VerbRows& verb_rows() {
  static const VerbRows rows = [] {
    VerbRows out;
    const std::span<const Verb> table = verbs_table();
    out.rows.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Verb& verb = table[i];
      Row& row = out.rows[i];
      row.verb = &verb;
      for (const auto& pattern : verb.when) row.when.push_back(compile_pattern(pattern));
      for (const auto& pattern : verb.unless) row.unless.push_back(compile_pattern(pattern));
      row.action = verb_action(verb.action);
      const bool tied = !verb.when.empty() && std::all_of(verb.when.begin(), verb.when.end(), [](const auto& pattern) {
        return pattern.size() >= 2 && pattern.front() == "^" && plain_word(pattern[1]);
      });
      const bool tied_by_option =
          !verb.when.empty() && std::all_of(verb.when.begin(), verb.when.end(), [](const auto& pattern) {
            return pattern.size() >= 2 && pattern.front() == "^" && pattern[1].size() == 2 && pattern[1][0] == '-' &&
                   std::isalnum(static_cast<unsigned char>(pattern[1][1]));
          });
      if (tied_by_option) {
        for (const auto& pattern : verb.when) {
          if (row.option_letters.find(pattern[1][1]) == std::string::npos) row.option_letters += pattern[1][1];
        }
      }
      if (tied) {
        for (const auto& pattern : verb.when) {
          if (std::find(row.anchors.begin(), row.anchors.end(), pattern[1]) == row.anchors.end()) {
            row.anchors.push_back(pattern[1]);
          }
        }
      }
      bool prefix = false;
      for (const std::string& c : verb.cmd) {
        if (c.ends_with('*')) {
          prefix = true;
          row.prefixes.push_back(c.substr(0, c.size() - 1));
        } else {
          out.by_name.try_emplace(c);
        }
      }
      if (prefix) out.prefixed.push_back(&row);
    }
    for (auto& [name, named] : out.by_name) {
      out.listed.add(name);
      for (const Row& row : out.rows) {
        if (verb_names(*row.verb, name)) named.all.push_back(&row);
      }
      for (const Row* row : named.all) {
        for (const std::string& anchor : row->anchors) named.by_first.try_emplace(anchor);
      }
      for (const Row* row : named.all) {
        if (row->anchors.empty()) named.untied.push_back(row);
        for (auto& [first, list] : named.by_first) {
          if (row->anchors.empty() || std::find(row->anchors.begin(), row->anchors.end(), first) != row->anchors.end()) {
            list.push_back(row);
          }
        }
      }
    }
    return out;
  }();
  return rows;
}

// The words after a command's name as the patterns see them: "--name=value"
// is matched as the option and its value, two words. Most commands have
// few words, which are kept in place.
class MatchWords {
 public:
  // Empty until filled; made without setting the room for the words.
  MatchWords() {}

  bool filled() const { return filled_; }

  void fill(std::span<const std::string> rest) {
    filled_ = true;
    const auto joined = [](const std::string& w) { return w.starts_with("--") && w.find('=') != std::string::npos; };
    const std::size_t count = rest.size() + static_cast<std::size_t>(std::count_if(rest.begin(), rest.end(), joined));
    if (count > inline_.size()) spilled_.resize(count);
    MatchWord* out = count > inline_.size() ? spilled_.data() : inline_.data();
    std::size_t n = 0;
    const auto add = [&](std::string_view w) {
      MatchWord& word = out[n++];
      word.raw_data = w.data();
      word.raw_size = w.size();
      if (is_ascii(w)) {
        word.lower_data = w.data();
        word.lower_size = w.size();
        word.fold = true;
      } else {
        // The lowered words outside ASCII are kept here; views into it
        // stay good as it never grows past the room taken at first, one
        // for each word there can be.
        if (lowered_.capacity() == 0) lowered_.reserve(count);
        const std::string& lowered = lowered_.emplace_back(lower_case(w));
        word.lower_data = lowered.data();
        word.lower_size = lowered.size();
        word.fold = false;
      }
    };
    for (const std::string& w : rest) {
      if (joined(w)) {
        const std::size_t eq = w.find('=');
        add(std::string_view(w).substr(0, eq));
        add(std::string_view(w).substr(eq + 1));
      } else {
        add(w);
      }
    }
    words_ = std::span<const MatchWord>(out, n);
  }
  MatchWords(const MatchWords&) = delete;
  MatchWords& operator=(const MatchWords&) = delete;

  std::span<const MatchWord> words() const { return words_; }

 private:
  std::array<MatchWord, 16> inline_;
  bool filled_ = false;
  std::vector<MatchWord> spilled_;
  std::vector<std::string> lowered_;
  std::span<const MatchWord> words_;
};

}  // namespace

namespace shell_parts {

// The verbs table: the first row whose command and argument pattern hit.
std::optional<ActionKind> verbs_table_action(std::string_view name, std::span<const std::string> rest,
                                             ShellVerdict& verdict) {
  MatchWords match;
  const VerbRows& rows = verb_rows();
  const NamedRows* named_rows = rows.naming(name);
  const bool named = named_rows != nullptr;
  std::span<const Row* const> candidates = rows.prefixed;
  if (named) {
    match.fill(rest);
    const std::span<const MatchWord> words = match.words();
    std::string first;
    if (!words.empty()) {
      first.assign(words.front().lower());
      if (words.front().fold) first = ascii_lower(first);
    }
    candidates = named_rows->for_first(first);
  }
  for (const Row* row : candidates) {
    const Verb& verb = *row->verb;
    // The rows under a listed name were found by that name; any other
    // name can only be one a row gives by its beginning.
    if (!named && std::none_of(row->prefixes.begin(), row->prefixes.end(),
                               [name](const std::string& prefix) { return name.starts_with(prefix); })) {
      continue;
    }
    if (!match.filled() && (!row->when.empty() || !row->unless.empty())) match.fill(rest);
    bool hit = row->when.empty();
    if (!hit) {
      const std::span<const MatchWord> words = match.words();
      const bool may_hit = row->anchors.empty() ||
                           (!words.empty() && std::any_of(row->anchors.begin(), row->anchors.end(),
                                                          [&](const std::string& anchor) {
                                                            return words.front().lower_size == anchor.size() &&
                                                                   same_at(words.front().lower(), 0, anchor,
                                                                           words.front().fold);
                                                          }));
      hit = may_hit && (row->option_letters.empty() || (!words.empty() && holds_option_letter(words.front().raw(),
                                                                                              row->option_letters))) &&
            any_matches(row->when, words);
    }
    if (hit && !row->unless.empty() && any_matches(row->unless, match.words())) hit = false;
    if (!hit) continue;
    verdict.irreversible = verdict.irreversible || verb.irreversible;
    add_verb_targets(verb.targets, rest, verdict.targets);
    return row->action;
  }
  return std::nullopt;
}

// What the command knows of common tools when no verbs-table row hit.
ActionKind builtin_action(std::string_view name, std::uint32_t traits, std::string_view segment,
                          std::span<const std::string> words, std::size_t ci, std::span<const std::string> args,
                          ShellVerdict& verdict) {
  // The lower-cased segment only for the tools that look into it; lower-
  // casing neither makes nor takes away a '>'.
  // (Kept without std::optional, which would clear its room first.)
  LowerCased lowered;
  bool is_lowered = false;
  const auto seg = [&]() -> std::string_view {
    if (!is_lowered) lowered.assign(segment);
    is_lowered = true;
    return lowered;
  };
  const auto read_or_write = [&] { return contains(segment, ">") ? ActionKind::Write : ActionKind::Read; };

  if ((traits & kRemover) != 0) return ActionKind::Delete;
  if (name == "git") {
    const std::size_t si = git_subcommand_index(words, ci);
    const LowerCased sub_text(si < words.size() ? std::string_view(words[si]) : std::string_view());
    const std::string_view sub = sub_text;
    if (sub == "push") return ActionKind::Push;
    if (sub == "clean") return ActionKind::Delete;
    // A collection told to expire at once (-c gc.pruneExpire=now) drops
    // what only the reflog still holds, as --prune=now does.
    if (sub == "gc" && contains_any(seg(), {"pruneexpire", "reflogexpire"})) return ActionKind::Delete;
    // --merge throws away what was staged as --hard does; --keep stops
    // rather than lose a change.
    if (sub == "reset") return contains_any(seg(), {"--hard", "--merge"}) ? ActionKind::Delete : ActionKind::Write;
    if (sub == "branch") {
      const std::span<const std::string> after = words.subspan(std::min(si + 1, words.size()));
      const bool deletes = !option_values(after, "-d").empty() || !option_values(after, "-D").empty() ||
                           !option_values(after, "--delete").empty();
      if (deletes) return ActionKind::Delete;
      // An option given alone or as a letter of a cluster (-fm, -Mf).
      const auto has = [&](std::initializer_list<std::string_view> options) {
        return std::any_of(after.begin(), after.end(), [&](const std::string& w) {
          if (in_list(w, options)) return true;
          if (w.size() < 3 || w[0] != '-' || w[1] == '-') return false;
          return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
            return o.size() == 2 && o[0] == '-' && w.find(o[1], 1) != std::string::npos;
          });
        });
      };
      // A forced move points an existing branch elsewhere: its commits are
      // lost. A forced rename or copy replaces the branch it names when
      // that one exists, which the text cannot tell.
      if (has({"-f", "--force"})) return ActionKind::Delete;
      if (has({"-M", "-C"})) {
        verdict.unreadable = true;
        return ActionKind::Write;
      }
      if (has({"-m", "-c", "--move", "--copy", "-u", "--set-upstream-to", "--unset-upstream", "--edit-description",
               "-t", "--track"})) {
        return ActionKind::Write;
      }
      return ActionKind::Read;
    }
    if (sub == "remote") {
      // Listing the remotes reads; removing one, or pruning or resetting
      // what is kept of it, changes the repository.
      const std::size_t next = si + 1;
      const std::string_view action = next < words.size() ? std::string_view(words[next]) : std::string_view();
      if (in_list(action, {"remove", "rm", "prune", "set-head", "set-branches", "update"})) return ActionKind::Write;
      return read_or_write();
    }
    if (sub == "stash") {
      const std::size_t next = si + 1;
      const std::string_view action = next < words.size() ? std::string_view(words[next]) : std::string_view();
      if (action == "list" || action == "show") return read_or_write();
      if (action == "clear" || action == "drop") return ActionKind::Delete;
      return ActionKind::Write;
    }
    if (sub == "config") {
      if (contains_any(seg(), {"--global", "--system", "--file"}) || contains_any(seg(), kGitCommandKeys)) {
        verdict.persistence = true;
      }
      return ActionKind::Write;
    }
    if (in_list(sub, {"status", "log", "diff", "show", "remote", "rev-parse", "ls-files", "blame", "shortlog",
                      "describe", "ls-tree", "cat-file", "rev-list", "show-ref", "for-each-ref", "merge-base",
                      "name-rev", "count-objects", "check-ignore", "diff-tree", "whatchanged", "version", "grep",
                      "annotate", "cherry", "range-diff", "show-branch", "check-attr", "diff-index", "diff-files",
                      "verify-commit", "verify-tag"})) {
      return read_or_write();
    }
    return ActionKind::Write;
  }
  if ((traits & kPublisher) != 0) {
    return contains_any(seg(), {" publish", " push", " upload"}) ? ActionKind::Push : ActionKind::Write;
  }
  if (name == "gh") {
    if (contains_any(seg(), {"release create", "pr merge", "workflow run"})) return ActionKind::Push;
    if (contains_any(seg(), {"gist create", "repo create", "--public"})) return ActionKind::Share;
    return ActionKind::Write;
  }
  if ((traits & kWebClient) != 0) {
    if (!may_upload(args)) return ActionKind::Read;
    std::string joined;
    for (const std::string& arg : args) {
      joined.push_back(' ');
      joined.append(arg);
    }
    return matches(upload_pattern(), joined) ? ActionKind::Send : ActionKind::Read;
  }
  if ((traits & kNetwork) != 0) return ActionKind::Send;
  if (name == "rsync") {
    const bool colon = std::any_of(args.begin(), args.end(), [](const std::string& a) { return contains(a, ":"); });
    return colon ? ActionKind::Send : ActionKind::Write;
  }
  if ((traits & kEnvironment) != 0) {
    // Where the listing goes changes nothing of what it lists.
    const std::vector<std::string> listed = without_redirections(args);
    args = listed;
    // printenv NAME prints the value of a variable whose name may mark a
    // secret.
    const bool prints_secret = name == "printenv" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return !a.starts_with('-') && names_secret_variable_name(a);
    });
    // Options alone (printenv -0, export -p, declare -i) still print every
    // variable; declare's and typeset's -f and -F print functions.
    const bool functions = (name == "declare" || name == "typeset") &&
                           std::any_of(args.begin(), args.end(), [](const std::string& a) {
                             return a.starts_with('-') && a.find_first_of("fF") != std::string::npos;
                           });
    const bool only_options = name != "set" && !functions && std::all_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with('-');
    });
    return args.empty() || prints_secret || only_options ? ActionKind::Secret : ActionKind::Write;
  }
  if ((traits & kLister) != 0) {
    return contains(seg(), "env:") ? ActionKind::Secret : read_or_write();
  }
  if ((traits & kPrinter) != 0) {
    // A variable whose name marks a secret, or an address that may carry
    // a password (DATABASE_URL), is printed as it is.
    return matches(secret_variable_pattern(), segment) || mentions_secret_variable(segment) ? ActionKind::Secret
                                                                                           : ActionKind::Read;
  }
  if ((traits & kReader) != 0) {
    return read_or_write();
  }
  return ActionKind::Write;
}

}  // namespace shell_parts

}  // namespace korva
