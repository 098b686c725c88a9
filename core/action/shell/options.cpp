// What a command's options and environment say beyond its verb: options
// that run a program, send data or name an output file, variables that
// name a program, and the commands find runs.

#include "core/action/char_set.hpp"
#include "core/action/shell/options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// What kinds of options a command's arguments hold, read once, so that a
// rule's option that cannot be among them is passed over without a scan:
// the names of long options as typed, the letters of clusters, and whether
// a word begins with +. Stops at "--" as option_values does.
// A set of options sorted by kind, to be tested against the arguments at
// once.
struct OptionSet {
  std::uint64_t letters[2] = {0, 0};
  std::vector<std::string_view> long_names;  // without the leading --
  std::vector<std::string_view> others;      // plain words, + entries, longer single-dash options

  void add(std::string_view o) {
    if (o.size() == 2 && o[0] == '-' && o[1] != '-') {
      const auto c = static_cast<unsigned char>(o[1]);
      if (c < 128) letters[c / 64] |= std::uint64_t{1} << (c % 64);
    } else if (o.starts_with("--")) {
      long_names.push_back(o.substr(2));
    } else {
      others.push_back(o);
    }
  }
};

class ArgSummary {
 public:
  explicit ArgSummary(std::span<const std::string> args) : args_(args) {
    for (const std::string& a : args) {
      if (a == "--") break;
      if (a.size() < 2) continue;
      if (a[0] == '+') plus_ = true;
      if (a[0] != '-') continue;
      if (a[1] == '-') {
        if (long_count_ == long_names_.size()) {
          many_long_ = true;
          continue;
        }
        const std::string_view w = a;
        const std::size_t eq = w.find('=');
        long_names_[long_count_++] = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        continue;
      }
      for (std::size_t p = 1; p < a.size() && is_alnum(a[p]); ++p) {
        const auto c = static_cast<unsigned char>(a[p]);
        letters_[c / 64] |= std::uint64_t{1} << (c % 64);
      }
      single_dash_ = true;
    }
  }

  // False when the option cannot be among the arguments; true when it may.
  bool may_hold(std::string_view option) const {
    if (option.empty()) return false;
    if (option[0] == '+') return plus_;
    if (option.starts_with("--")) {
      if (many_long_) return true;
      const std::string_view name = option.substr(2);
      for (std::size_t i = 0; i < long_count_; ++i) {
        if (!long_names_[i].empty() && name.starts_with(long_names_[i])) return true;
      }
      return false;
    }
    if (option[0] == '-') {
      if (option.size() != 2) return single_dash_;
      const auto c = static_cast<unsigned char>(option[1]);
      return c < 128 && (letters_[c / 64] >> (c % 64) & 1U) != 0;
    }
    // A variable set on the command line (SHELL=), by its name as typed.
    if (option.back() == '=') {
      return std::any_of(args_.begin(), args_.end(), [&](const std::string& a) { return a.starts_with(option); });
    }
    // A plain word, compared without regard to case.
    return std::any_of(args_.begin(), args_.end(), [&](const std::string& a) {
      if (a.size() != option.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(option[i])) return false;
      }
      return true;
    });
  }

  // Whether any option of a set, as OptionSet holds it, may be among the
  // arguments.
  bool may_hold_any(const struct OptionSet& set) const;

 private:
  std::span<const std::string> args_;
  std::array<std::string_view, 4> long_names_{};
  std::size_t long_count_ = 0;
  std::uint64_t letters_[2] = {0, 0};
  bool many_long_ = false;
  bool plus_ = false;
  bool single_dash_ = false;
};

bool ArgSummary::may_hold_any(const OptionSet& set) const {
  if ((letters_[0] & set.letters[0]) != 0 || (letters_[1] & set.letters[1]) != 0) return true;
  if (many_long_ && !set.long_names.empty()) return true;
  for (std::size_t i = 0; i < long_count_; ++i) {
    const std::string_view typed = long_names_[i];
    if (typed.empty()) continue;
    for (std::string_view name : set.long_names) {
      if (name.starts_with(typed)) return true;
    }
  }
  return std::any_of(set.others.begin(), set.others.end(), [&](std::string_view o) { return may_hold(o); });
}

// Where the value of a use begins: after '=' in the word, after the letter
// in a cluster, or the next word.
void add_value(std::span<const std::string> args, std::size_t i, std::string_view attached, bool has_attached,
               std::vector<std::string>& out) {
  if (has_attached) {
    out.emplace_back(attached);
  } else {
    out.emplace_back(i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view());
  }
}

// Standard output and the null device are not files the command writes.
bool is_stream(std::string_view target) {
  return target.empty() || target == "-" || target == "/dev/null" || target == "/dev/stdout" ||
         target == "/dev/stderr" || target == "nul";
}

// The last path part of a web address, without its query and fragment:
// the name curl -O and wget give the file they save.
std::string remote_file_name(std::string_view url) {
  std::string_view u = url;
  if (const std::size_t at = u.find("://"); at != std::string_view::npos) {
    u.remove_prefix(at + 3);
    const std::size_t slash = u.find('/');
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  u = u.substr(0, find_any(u, "?#"));
  const std::size_t slash = u.rfind('/');
  return std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
}

bool looks_like_url(std::string_view word) {
  return word.find("://") != std::string_view::npos || (!word.starts_with('-') && word.find('.') != std::string_view::npos &&
                                                         word.find('/') != std::string_view::npos);
}

std::string in_folder(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

bool any_option(std::span<const std::string> args, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (!option_values(args, o).empty()) return true;
  }
  return false;
}

void push_values(std::span<const std::string> args, std::initializer_list<std::string_view> options,
                 std::vector<std::string>& out) {
  for (std::string_view o : options) {
    for (std::string& v : option_values(args, o)) {
      if (!is_stream(v)) out.push_back(std::move(v));
    }
  }
}

void output_targets_at(std::span<const std::string> words, std::size_t ci, std::string_view name, unsigned depth,
                       std::vector<std::string>& out) {
  if (ci >= words.size()) return;
  const std::span<const std::string> args = words.subspan(ci + 1);
  std::string_view sub;
  bool sub_known = false;
  // Every option of the writes list begins with - or +.
  const bool has_options = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() > 1 && (a[0] == '-' || a[0] == '+');
  });
  static const std::vector<const OptionRule*> no_rules;
  const std::vector<const OptionRule*>& write_rules = has_options ? option_rules(name).writes : no_rules;
  const ArgSummary summary(write_rules.empty() ? std::span<const std::string>() : args);
  for (const OptionRule* rule_at : write_rules) {
    const OptionRule& rule = *rule_at;
    if (std::none_of(rule.opts.begin(), rule.opts.end(), [&](const std::string& o) { return summary.may_hold(o); })) {
      continue;
    }
    if (!rule.sub.empty()) {
      if (!sub_known) {
        sub = subcommand_of(words, ci);
        sub_known = true;
      }
      const std::string lowered = ascii_lower(sub);
      if (std::find(rule.sub.begin(), rule.sub.end(), lowered) == rule.sub.end()) continue;
    }
    for (const std::string& o : rule.opts) {
      for (std::string& v : option_values(args, o, rule.value_letters)) {
        if (!is_stream(v)) out.push_back(std::move(v));
      }
    }
  }

  if (name == "uniq") {
    // uniq [options] [input [output]]: -f, -s and -w take the next word.
    std::vector<std::string_view> operands;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (!options_end && a == "--") {
        options_end = true;
        continue;
      }
      if (!options_end && is_option(a)) {
        if (a == "-f" || a == "-s" || a == "-w" || a == "--skip-fields" || a == "--skip-chars" ||
            a == "--check-chars") {
          ++i;
        }
        continue;
      }
      operands.push_back(a);
    }
    for (std::size_t k = 1; k < operands.size(); ++k) {
      if (!is_stream(operands[k])) out.emplace_back(operands[k]);
    }
  } else if (name == "tar" || name == "gtar" || name == "bsdtar") {
    // The old form writes its letters without a dash: "tar czf out.tgz dir".
    std::vector<std::string> spelled(args.begin(), args.end());
    if (!spelled.empty() && !spelled[0].starts_with('-') && !spelled[0].empty() &&
        std::all_of(spelled[0].begin(), spelled[0].end(), is_alnum)) {
      spelled[0].insert(spelled[0].begin(), '-');
    }
    const bool creates = any_option(spelled, {"-c", "-r", "-u", "-A", "--create", "--append", "--update",
                                              "--catenate", "--concatenate", "--delete"});
    const bool extracts = any_option(spelled, {"-x", "--extract", "--get"});
    if (creates) push_values(spelled, {"-f", "--file"}, out);
    if (extracts) push_values(spelled, {"-C", "--directory"}, out);
  } else if (name == "dd") {
    for (const std::string& a : args) {
      if (a.starts_with("of=") && !is_stream(std::string_view(a).substr(3))) out.push_back(a.substr(3));
    }
  } else if (name == "curl") {
    // -O saves each address under its own name, in --output-dir or here.
    if (any_option(args, {"-O", "--remote-name", "--remote-name-all"})) {
      const std::vector<std::string> dirs = option_values(args, "--output-dir");
      const std::string dir = dirs.empty() ? std::string() : dirs.back();
      for (const std::string& a : args) {
        if (a.find("://") == std::string::npos) continue;
        const std::string file = remote_file_name(a);
        out.push_back(in_folder(dir, file.empty() ? std::string_view("index.html") : std::string_view(file)));
      }
    }
  } else if (name == "wget") {
    // Without -O a download is saved under its own name, in the folder
    // of -P or here.
    if (option_values(args, "-O").empty() && option_values(args, "--output-document").empty() &&
        !any_option(args, {"--spider"})) {
      std::vector<std::string> dirs = option_values(args, "-P");
      for (std::string& d : option_values(args, "--directory-prefix")) dirs.push_back(std::move(d));
      const std::string dir = dirs.empty() ? std::string() : dirs.back();
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_option(a) || !looks_like_url(a)) continue;
        if (i > 0 && (args[i - 1] == "-P" || args[i - 1] == "-o" || args[i - 1] == "-a" || args[i - 1] == "-e")) {
          continue;
        }
        const std::string file = remote_file_name(a);
        out.push_back(in_folder(dir, file.empty() ? std::string_view("index.html") : std::string_view(file)));
      }
    }
  } else if (one_of(name, {"iwr", "irm", "invoke-webrequest", "invoke-restmethod"})) {
    // PowerShell takes any beginning of a parameter's name, in any case.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string lowered = ascii_lower(args[i]);
      if (lowered.size() >= 3 && std::string_view("-outfile").starts_with(lowered) && !is_stream(args[i + 1])) {
        out.push_back(args[i + 1]);
      }
    }
  } else if (name == "find" && depth < 4) {
    for (const std::span<const std::string> inner : find_exec_commands(args)) {
      const std::size_t at = command_index(inner);
      if (at < inner.size()) output_targets_at(inner, at, command_name(inner[at]), depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::string> option_values(std::span<const std::string> args, std::string_view option,
                                       std::string_view value_letters) {
  std::vector<std::string> out;
  if (option.empty()) return out;
  const bool long_option = option.starts_with("--");
  const bool letter = !long_option && option.size() == 2 && option[0] == '-';
  const bool plus = option[0] == '+';
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") break;
    if (long_option) {
      if (!w.starts_with("--")) continue;
      const std::size_t eq = w.find('=');
      const std::string_view typed = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      const std::string_view name = option.substr(2);
      if (!typed.empty() && name.starts_with(typed)) {
        add_value(args, i, eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1),
                  eq != std::string_view::npos, out);
      }
    } else if (letter) {
      if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
      for (std::size_t p = 1; p < w.size() && is_alnum(w[p]); ++p) {
        if (w[p] != option[1]) {
          // The rest of the cluster is that letter's value.
          if (value_letters.find(w[p]) != std::string_view::npos) break;
          continue;
        }
        add_value(args, i, w.substr(p + 1), p + 1 < w.size(), out);
        // Programs built on Go's and Python's option readers take "-v=x"
        // as the value x, getopt as "=x": both readings are kept.
        if (p + 2 < w.size() && w[p + 1] == '=') out.emplace_back(w.substr(p + 2));
        break;
      }
    } else if (plus) {
      if (w.starts_with(option)) out.emplace_back(w.substr(1));
    } else if (option[0] == '-') {
      if (w == option) {
        add_value(args, i, {}, false, out);
      } else if (w.size() > option.size() && w.starts_with(option) && w[option.size()] == '=') {
        add_value(args, i, w.substr(option.size() + 1), true, out);
      }
    } else if (option.back() == '=') {
      if (w.starts_with(option)) out.emplace_back(w.substr(option.size()));
    } else if (ascii_lower(w) == option) {
      add_value(args, i, {}, false, out);
    }
  }
  return out;
}

std::string_view subcommand_of(std::span<const std::string> words, std::size_t ci) {
  if (ci >= words.size()) return {};
  std::size_t i = ci + 1;
  if (command_name(words[ci]) == "git") {
    i = git_subcommand_index(words, ci);
  } else {
    while (i < words.size() && is_option(words[i])) ++i;
  }
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

std::vector<std::span<const std::string>> find_exec_commands(std::span<const std::string> args) {
  std::vector<std::span<const std::string>> out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") {
      ++i;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t end = start;
    while (end < args.size() && args[end] != ";" && args[end] != "\\;" &&
           !(args[end] == "+" && end > start && args[end - 1] == "{}")) {
      ++end;
    }
    if (end > start) out.push_back(args.subspan(start, end - start));
    i = end + 1;
  }
  return out;
}

std::vector<std::string> output_targets(std::span<const std::string> words, std::size_t ci) {
  std::vector<std::string> out;
  if (ci < words.size()) output_targets_at(words, ci, command_name(words[ci]), 0, out);
  return out;
}

std::vector<std::string> output_targets(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  std::vector<std::string> out;
  if (ci < words.size()) output_targets_at(words, ci, name, 0, out);
  return out;
}

bool names_output_file(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  std::vector<std::string> out;
  output_targets_at(words, ci, name, 0, out);
  return !out.empty();
}

namespace {

// A variable name at the start of the word, followed by "=" or "+=" when
// `assignment` holds, or making up the whole word otherwise, that names a
// program some command runs or code it loads.
bool names_program_variable(std::string_view word, bool assignment) {
  std::size_t i = 0;
  while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
  if (i == 0 || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  if (assignment) {
    const bool sets = i < word.size() && (word[i] == '=' || (word[i] == '+' && i + 1 < word.size() && word[i + 1] == '='));
    if (!sets) return false;
  } else if (i != word.size()) {
    return false;
  }
  const std::string upper = ascii_upper(word.substr(0, i));
  const std::string_view name = upper;
  for (const std::string& v : option_tables().program_variables) {
    // A '*' stands for any text (CARGO_TARGET_*_RUNNER).
    const std::size_t star = v.find('*');
    if (star == std::string::npos) {
      if (name == v) return true;
      continue;
    }
    const std::string_view head = std::string_view(v).substr(0, star);
    const std::string_view tail = std::string_view(v).substr(star + 1);
    if (name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail)) return true;
  }
  return false;
}

// What the checks after the verb need to know of a command name, found
// with one look-up: whether it makes web requests, sets variables for
// later commands, or names files it writes in its operands.
enum Trait : unsigned { kWebClient = 1, kSetsVariables = 2, kOutputOperands = 4 };

struct CommandEntry {
  const CommandOptionRules* rules = nullptr;
  unsigned traits = 0;
  // Every option of the command's runs_program and sends rules: when none
  // may be among the arguments, no rule is tried.
  OptionSet options;
};

// A cheap mark of a name (its length and its first and last characters),
// so that most commands, which have no entry, are told apart without a
// hash-table look-up.
std::size_t name_mark(std::string_view name) {
  if (name.empty()) return 0;
  return (name.size() * 131 + static_cast<unsigned char>(name.front()) * 31 + static_cast<unsigned char>(name.back())) &
         1023;
}

// One look-up per command: its option rules and its traits; none for the
// many commands that have neither.
const CommandEntry* command_entry(std::string_view name) {
  using Entries = std::unordered_map<std::string_view, CommandEntry>;
  static const Entries entries = [] {
    std::unordered_map<std::string_view, CommandEntry> out;
    const OptionTables& t = option_tables();
    for (const auto* list : {&t.runs_program, &t.sends, &t.writes}) {
      for (const OptionRule& rule : *list) {
        for (const std::string& n : rule.cmd) out[n].rules = &option_rules(n);
      }
    }
    for (std::string_view n : {"curl", "wget", "iwr", "irm", "invoke-webrequest", "invoke-restmethod", "http", "https",
                               "xh", "xhs"}) {
      out[n].traits |= kWebClient;
    }
    for (std::string_view n : {"export", "declare", "typeset", "local", "readonly", "set", "setenv", "env"}) {
      out[n].traits |= kSetsVariables;
    }
    for (std::string_view n : {"uniq", "tar", "gtar", "bsdtar", "dd", "curl", "wget", "iwr", "irm",
                               "invoke-webrequest", "invoke-restmethod", "find"}) {
      out[n].traits |= kOutputOperands;
    }
    for (auto& [n, entry] : out) {
      if (entry.rules == nullptr) entry.rules = &option_rules(n);
      for (const auto* list : {&entry.rules->runs_program, &entry.rules->sends}) {
        for (const OptionRule* rule : *list) {
          for (const std::string& o : rule->opts) entry.options.add(o);
        }
      }
    }
    return out;
  }();
  static const std::array<std::uint64_t, 16> marks = [] {
    std::array<std::uint64_t, 16> out{};
    for (const auto& [n, entry] : entries) {
      const std::size_t m = name_mark(n);
      out[m / 64] |= std::uint64_t{1} << (m % 64);
    }
    return out;
  }();
  const std::size_t m = name_mark(name);
  if ((marks[m / 64] >> (m % 64) & 1U) == 0) return nullptr;
  const auto found = entries.find(name);
  return found == entries.end() ? nullptr : &found->second;
}

// Whether the segment sets such a variable: in front of the command, as an
// argument of env, or with export and its kin (and fish's and csh's set and
// setenv, which take the name as a word of its own).
bool sets_program_variable(std::span<const std::string> words, std::size_t ci, std::string_view name,
                           unsigned traits) {
  const std::size_t n = words.size();
  for (std::size_t i = 0; i < std::min(ci, n); ++i) {
    if (names_program_variable(words[i], true)) return true;
  }
  if (ci >= n) return false;
  if ((traits & kSetsVariables) != 0) {
    bool first_name = true;
    for (std::size_t i = ci + 1; i < n; ++i) {
      if (is_option(words[i])) continue;
      if (names_program_variable(words[i], true)) return true;
      if ((name == "set" || name == "setenv") && first_name && names_program_variable(words[i], false)) return true;
      first_name = false;
    }
  }
  return false;
}

// Whether some rule of the list for this command finds its option in the
// words after the command.
bool option_rule_hits(std::span<const OptionRule* const> rules, std::span<const std::string> words, std::size_t ci,
                      const ArgSummary& summary) {
  if (rules.empty()) return false;
  const std::span<const std::string> args = words.subspan(std::min(ci + 1, words.size()));
  std::optional<std::string> sub;
  for (const OptionRule* rule : rules) {
    if (std::none_of(rule->opts.begin(), rule->opts.end(), [&](const std::string& o) { return summary.may_hold(o); })) {
      continue;
    }
    if (!rule->sub.empty()) {
      if (!sub) sub = ascii_lower(subcommand_of(words, ci));
      if (std::find(rule->sub.begin(), rule->sub.end(), *sub) == rule->sub.end()) continue;
    }
    for (const std::string& o : rule->opts) {
      if (!summary.may_hold(o)) continue;
      const std::vector<std::string> values = option_values(args, o, rule->value_letters);
      if (values.empty()) continue;
      if (rule->values.empty()) return true;
      for (const std::string& v : values) {
        std::string plain;
        for (char c : trim_white_space(v)) {
          if (c != '-' && c != '_') plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        for (const std::string& begin : rule->values) {
          if (plain.starts_with(begin)) return true;
        }
      }
    }
  }
  return false;
}

// httpie and its kin send data given as request items after the address
// (name=value, name:=json, field@file) or with a method that carries a
// body.
bool httpie_sends(std::span<const std::string> args) {
  bool url_seen = false;
  for (const std::string& a : args) {
    if (is_option(a)) continue;
    const std::string upper = ascii_upper(a);
    if (!url_seen && one_of(upper, {"POST", "PUT", "PATCH", "DELETE"})) return true;
    if (!url_seen && one_of(upper, {"GET", "HEAD", "OPTIONS"})) continue;
    if (!url_seen) {
      url_seen = true;
      continue;
    }
    if (a.find('=') != std::string::npos || a.find('@') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool sets_program_variable(std::span<const std::string> words, std::size_t ci) {
  return sets_program_variable(words, ci, {}, 0);
}

OptionVerdict read_command_options(std::span<const std::string> words, std::size_t ci, std::string_view name,
                                   std::string_view segment) {
  OptionVerdict v;
  if (ci >= words.size()) return v;
  const CommandEntry* entry = command_entry(name);
  if (entry == nullptr) {
    v.unreadable = sets_program_variable(words, ci, name, 0);
    return v;
  }
  const CommandOptionRules& rules = *entry->rules;
  const ArgSummary summary(words.subspan(ci + 1));
  const bool may_hit = summary.may_hold_any(entry->options);
  v.unreadable = sets_program_variable(words, ci, name, entry->traits) ||
                 (may_hit && option_rule_hits(rules.runs_program, words, ci, summary));
  v.sends = may_hit && option_rule_hits(rules.sends, words, ci, summary);
  if ((entry->traits & kWebClient) != 0) {
    // A web call whose address, headers or data are built by running
    // something sends what that gives.
    if (text::contains(segment, "$(") || text::contains(segment, "`") || text::contains(segment, "<(")) v.sends = true;
    if (one_of(name, {"http", "https", "xh", "xhs"}) && httpie_sends(words.subspan(ci + 1))) v.sends = true;
  }
  v.may_write = !rules.writes.empty() || (entry->traits & kOutputOperands) != 0;
  return v;
}

// What `find` runs with -exec and its kin, each classified like a command
// of its own; the strictest comes back. A delete that no verbs-table row
// saw counts as that row would: the find paths are its targets.
ActionKind find_exec_action(std::span<const std::string> args, unsigned depth, bool row_hit, ShellVerdict& verdict) {
  ActionKind strongest = ActionKind::Read;
  bool any = false;
  for (const std::span<const std::string> inner : find_exec_commands(args)) {
    any = true;
    if (depth >= 3) {
      // Commands nested this deep are not followed.
      verdict.unreadable = true;
      strongest = action_strength(strongest) < action_strength(ActionKind::Write) ? ActionKind::Write : strongest;
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (i > 0) text.push_back(' ');
      text.append(inner[i]);
    }
    ShellVerdict nested = classify_shell_command(text, depth + 1);
    // The caller looks at what nested command lines write and remove as it
    // does for the line itself.
    verdict.nested_commands.push_back(text);
    verdict.nested_commands.insert(verdict.nested_commands.end(),
                                   std::make_move_iterator(nested.nested_commands.begin()),
                                   std::make_move_iterator(nested.nested_commands.end()));
    if (!verdict.destination) verdict.destination = std::move(nested.destination);
    verdict.unreadable = verdict.unreadable || nested.unreadable;
    verdict.irreversible = verdict.irreversible || nested.irreversible;
    verdict.persistence = verdict.persistence || nested.persistence;
    verdict.targets.insert(verdict.targets.end(), std::make_move_iterator(nested.targets.begin()),
                           std::make_move_iterator(nested.targets.end()));
    if (action_strength(nested.action) > action_strength(strongest)) strongest = nested.action;
  }
  if (any && strongest == ActionKind::Delete && !row_hit) {
    verdict.irreversible = true;
    for (const std::string& w : args) {
      if (w.starts_with('-') || w.starts_with('(') || w == "!") break;
      verdict.targets.push_back(w);
    }
  }
  return strongest;
}

}  // namespace korva
