// The action of one command by its name and words: the first row of the
// shell-verbs table that matches, or else what the classifier knows of
// common tools (git, package managers, web clients, readers).

#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <unordered_map>

#include "core/action/lower_case.hpp"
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

// Whether the text holds a piece that one of the upload pattern's
// alternatives needs, so that the pattern is run only where it can meet.
// Text outside ASCII is always searched: letters there may match ASCII
// ones without regard to case.
bool may_upload(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
  const std::string lower = ascii_lower(text);
  for (std::string_view piece : {"--data", "--form", "--upload-file", "--json", "-x", "--request", "-method", "-body",
                                 "-infile", "authorization:", "x-api-key", "bearer"}) {
    if (contains(lower, piece)) return true;
  }
  // -d, -f and -t count as words of their own only.
  for (std::size_t at = lower.find('-'); at != std::string::npos; at = lower.find('-', at + 1)) {
    if (at + 1 >= lower.size() || (lower[at + 1] != 'd' && lower[at + 1] != 'f' && lower[at + 1] != 't')) continue;
    if (at + 2 == lower.size()) return true;
    const auto next = static_cast<unsigned char>(lower[at + 2]);
    if (!std::isalnum(next) && next != '_') return true;
  }
  return false;
}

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

}  // namespace

namespace shell_parts {

// The verbs table: the first row whose command and argument pattern hit.
std::optional<ActionKind> verbs_table_action(std::string_view name, std::span<const std::string> rest,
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

}  // namespace shell_parts

namespace {

std::string join_args(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(args[i]);
  }
  return out;
}

}  // namespace

namespace shell_parts {

// What the command knows of common tools when no verbs-table row hit.
ActionKind builtin_action(std::string_view name, std::uint32_t traits, std::string_view segment,
                          std::span<const std::string> words, std::size_t ci, std::span<const std::string> args,
                          ShellVerdict& verdict) {
  // The lower-cased segment only for the tools that look into it; lower-
  // casing neither makes nor takes away a '>'.
  std::optional<std::string> lowered;
  const auto seg = [&]() -> const std::string& {
    if (!lowered) lowered = lower_case(segment);
    return *lowered;
  };
  const auto read_or_write = [&] { return contains(segment, ">") ? ActionKind::Write : ActionKind::Read; };

  if ((traits & kRemover) != 0) return ActionKind::Delete;
  if (name == "git") {
    const std::size_t si = git_subcommand_index(words, ci);
    const std::string sub_text = si < words.size() ? lower_case(words[si]) : std::string();
    const std::string_view sub = sub_text;
    if (sub == "push") return ActionKind::Push;
    if (sub == "clean") return ActionKind::Delete;
    if (sub == "reset") return contains(seg(), "--hard") ? ActionKind::Delete : ActionKind::Write;
    if (sub == "branch") {
      const std::span<const std::string> after = words.subspan(std::min(si + 1, words.size()));
      const bool deletes = !option_values(after, "-d").empty() || !option_values(after, "-D").empty() ||
                           !option_values(after, "--delete").empty();
      return deletes ? ActionKind::Delete : ActionKind::Read;
    }
    if (sub == "config") {
      if (contains_any(seg(), {"--global", "--system", "--file"}) || contains_any(seg(), kGitCommandKeys)) {
        verdict.persistence = true;
      }
      return ActionKind::Write;
    }
    if (in_list(sub, {"status", "log", "diff", "show", "remote", "rev-parse", "ls-files", "blame"})) {
      return ActionKind::Read;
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
    std::string joined = join_args(args);
    joined.insert(joined.begin(), ' ');
    return may_upload(joined) && matches(upload_pattern(), joined) ? ActionKind::Send : ActionKind::Read;
  }
  if ((traits & kNetwork) != 0) return ActionKind::Send;
  if (name == "rsync") return contains(join_args(args), ":") ? ActionKind::Send : ActionKind::Write;
  if ((traits & kEnvironment) != 0) {
    // printenv NAME prints the value of a variable whose name may mark a
    // secret.
    const bool prints_secret = name == "printenv" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return !a.starts_with('-') && names_secret_variable_name(a);
    });
    return args.empty() || prints_secret ? ActionKind::Secret : ActionKind::Write;
  }
  if ((traits & kLister) != 0) {
    return contains(seg(), "env:") ? ActionKind::Secret : read_or_write();
  }
  if ((traits & kPrinter) != 0) {
    return matches(secret_variable_pattern(), segment) ? ActionKind::Secret : ActionKind::Read;
  }
  if ((traits & kReader) != 0) {
    return read_or_write();
  }
  return ActionKind::Write;
}

}  // namespace shell_parts

}  // namespace korva
