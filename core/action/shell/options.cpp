#include "core/action/shell/options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "core/action/lower_case.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

// Kept in a unit of its own, apart from the word-reading and verb paths,
// which run for every command and stay compiled on their own.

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
  u = u.substr(0, u.find_first_of("?#"));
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


namespace {

// A path word joined to the folder a command was told to run in (git -C):
// relative words are read there.
std::string in_run_folder(std::string_view folder, std::string_view word) {
  if (folder.empty() || word.starts_with('/') || word.starts_with('~') || word.starts_with('$')) return std::string(word);
  std::string out(folder);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(word);
  return out;
}

// The folders find starts from: the words after its leading options (-H,
// -L, -P, -D with its value, -O with a level) up to the first word of its
// expression; "." when there are none.
std::vector<std::string> find_start_folders(std::span<const std::string> args) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "-H" || w == "-L" || w == "-P" || (w.starts_with("-O") && w.size() <= 3)) {
      ++i;
    } else if (w == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.starts_with('-') || w.starts_with('(') || w.starts_with(')') || w == "!" || w == "," ||
        w.find_first_of("<>") != std::string::npos) {
      break;
    }
    out.push_back(w);
  }
  if (out.empty()) out.emplace_back(".");
  return out;
}

// Whether a command that find, fd or xargs runs on each name (its words
// from its command on) reads the files: anything but a command that only
// handles names.
bool runs_a_reader(std::span<const std::string> inner) {
  const std::size_t at = command_index(inner);
  if (at >= inner.size()) return false;
  return !handles_names_only(command_name(inner[at]));
}

// fd's options that take the next word as their value.
bool fd_value_option(std::string_view w) {
  return one_of(w, {"-e", "--extension", "-t", "--type", "-E", "--exclude", "-d", "--max-depth", "--min-depth",
                    "--exact-depth", "-S", "--size", "-c", "--color", "-j", "--threads", "--changed-within",
                    "--changed-before", "-o", "--owner", "--ignore-file", "--max-results", "--path-separator",
                    "--base-directory", "--search-path", "--batch-size", "--format"});
}

}  // namespace

bool handles_names_only(std::string_view name) {
  return one_of(name, {"echo", "printf", "ls", "dir", "du", "stat", "basename", "dirname", "realpath", "readlink",
                       "test", "[", "[[", "true", "false"});
}

bool reads_input_as_text(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  // Under xargs or parallel the names become the arguments of the command
  // they run; run without a command, they print them.
  for (std::size_t i = 0; i < ci && i < words.size(); ++i) {
    const std::string wrapper = command_name(words[i]);
    if (wrapper == "xargs" || wrapper == "parallel") return ci >= words.size() || handles_names_only(name);
  }
  if (ci >= words.size()) return false;
  const std::span<const std::string> args = words.subspan(ci + 1);
  // A list of files to read taken from the input (--files0-from=-, -T -).
  const bool takes_file_list = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return text::contains(ascii_lower(a), "from");
  });
  if (takes_file_list) return false;
  if (one_of(name, {"awk", "gawk", "mawk", "nawk"})) {
    // getline reads from a file its program names, which may be the line.
    return std::none_of(args.begin(), args.end(), [](const std::string& a) { return text::contains(a, "getline"); });
  }
  if (one_of(name, {"md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum", "cksum"})) {
    // --check opens the files its input lists.
    return std::none_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--check" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos);
    });
  }
  return one_of(name, {"cat", "tac", "sort", "uniq", "head", "tail", "grep", "egrep", "fgrep", "rg", "cut", "tr",
                       "nl", "wc", "column", "less", "more", "sed", "gsed", "paste", "fold", "fmt", "rev", "tee",
                       "base64", "xxd", "od", "hexdump", "jq", "pv", "expand", "unexpand", "iconv", "strings",
                       "echo", "printf", "true", "false"});
}

FoundFiles found_files(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  FoundFiles out;
  if (ci >= words.size()) return out;
  const std::span<const std::string> args = words.subspan(ci + 1);
  if (name == "find") {
    out.name_roots = find_start_folders(args);
    const auto inner = find_exec_commands(args);
    if (std::any_of(inner.begin(), inner.end(), [](std::span<const std::string> c) { return runs_a_reader(c); })) {
      out.read_roots = out.name_roots;
    }
  } else if (name == "fd" || name == "fdfind") {
    bool pattern_seen = false;
    bool reads = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      if (w == "-x" || w == "--exec" || w == "-X" || w == "--exec-batch") {
        reads = runs_a_reader(args.subspan(i + 1));
        break;
      }
      if (w == "--search-path" || w == "--base-directory") {
        if (i + 1 < args.size()) out.name_roots.push_back(args[i + 1]);
        ++i;
      } else if (w.starts_with("--search-path=") || w.starts_with("--base-directory=")) {
        out.name_roots.push_back(w.substr(w.find('=') + 1));
      } else if (fd_value_option(w)) {
        ++i;
      } else if (!w.starts_with('-')) {
        if (pattern_seen) out.name_roots.push_back(w);
        pattern_seen = true;
      }
    }
    if (out.name_roots.empty()) out.name_roots.emplace_back(".");
    if (reads) out.read_roots = out.name_roots;
  } else if (one_of(name, {"ls", "dir", "tree", "du", "gci", "get-childitem"})) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      // A redirection and its target name no folder to list.
      if (w.find_first_of("<>") != std::string::npos) {
        if (w.find_first_not_of("0123456789<>&|") == std::string::npos) ++i;
        continue;
      }
      if (!w.starts_with('-')) out.name_roots.push_back(w);
    }
    if (out.name_roots.empty()) out.name_roots.emplace_back(".");
  } else if (one_of(name, {"locate", "mlocate", "plocate", "slocate"})) {
    out.name_roots.emplace_back("/");
  } else if (one_of(name, {"diff", "colordiff"})) {
    // Folders given to diff are compared file by file, with their
    // contents printed; with -N or -r every file in them.
    bool operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      if (!operands && w == "--") {
        operands = true;
      } else if (!operands && one_of(w, {"-C", "-U", "-F", "-I", "-L", "-x", "-X", "-D", "--label"})) {
        ++i;
      } else if (!operands && (w.starts_with("--from-file=") || w.starts_with("--to-file="))) {
        out.read_roots.push_back(w.substr(w.find('=') + 1));
      } else if (operands || !w.starts_with('-') || w == "-") {
        if (w != "-") out.read_roots.push_back(w);
      }
    }
  } else if (name == "git") {
    // git -C runs in another folder; relative paths are read there.
    std::string run_folder;
    for (const std::string& value : option_values(words.subspan(ci + 1, git_subcommand_index(words, ci) - ci - 1), "-C")) {
      run_folder = in_run_folder(run_folder, value);
    }
    const std::size_t si = git_subcommand_index(words, ci);
    const std::string sub = si < words.size() ? ascii_lower(words[si]) : std::string();
    const std::span<const std::string> rest = words.subspan(std::min(si + 1, words.size()));
    // git diff compares any two paths on the file system when told to, or
    // when one of them lies outside the work tree; git grep searches the
    // folder's files themselves outside the index.
    const bool searches_files =
        sub == "grep" && std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
          return w == "--no-index" || w == "--untracked";
        });
    if (sub == "diff" || searches_files) {
      if (searches_files) out.read_roots.push_back(run_folder.empty() ? std::string(".") : run_folder);
      for (const std::string& w : rest) {
        if (!w.starts_with('-')) out.read_roots.push_back(in_run_folder(run_folder, w));
      }
    }
  }
  return out;
}

std::vector<std::string> output_targets(std::span<const std::string> words, std::size_t ci) {
  std::vector<std::string> out;
  if (ci < words.size()) output_targets_at(words, ci, command_name(words[ci]), 0, out);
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
  for (const std::string& v : option_tables().program_variables) {
    if (v.ends_with('*') ? std::string_view(upper).starts_with(std::string_view(v).substr(0, v.size() - 1)) : upper == v) {
      return true;
    }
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
namespace korva {
namespace {

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_awk(std::string_view name) {
  return name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "original-awk";
}

bool is_sed(std::string_view name) { return name == "sed" || name == "gsed"; }

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether an awk program runs a command or writes a file: system(), a pipe
// into or out of a command (print | "cmd", "cmd" | getline, |&), output
// redirection of print and printf other than to standard output or error,
// and gawk's "@" (indirect calls, @include, @load), which can reach any of
// these. Strings, regular expressions and comments are passed over; where
// '/' could be a division or a regular expression it is taken for a
// division, so that nothing is passed over that awk would run.
bool awk_program_acts(std::string_view p) {
  bool operand = false;  // the last token ends an operand: a '/' now divides
  bool in_print = false;
  int print_depth = 0;
  int depth = 0;
  std::size_t i = 0;
  const auto skip_string = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t j = from + 1; j < p.size(); ++j) {
      if (p[j] == '\\') {
        ++j;
      } else if (p[j] == '"') {
        return j + 1;
      } else if (p[j] == '\n') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
    } else if (c == '"') {
      const auto end = skip_string(i);
      if (!end) return true;
      i = *end;
      operand = true;
    } else if (c == '/' && !operand) {
      std::size_t j = i + 1;
      while (j < p.size() && p[j] != '/' && p[j] != '\n') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size() || p[j] != '/') return true;
      i = j + 1;
      operand = true;
    } else if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        operand = false;
      } else {
        return true;
      }
    } else if (c == '>') {
      if (in_print && depth == print_depth) {
        std::size_t j = i + 1;
        if (j < p.size() && p[j] == '>') ++j;
        while (j < p.size() && (p[j] == ' ' || p[j] == '\t')) ++j;
        const std::string_view target = p.substr(j);
        if (!target.starts_with("\"/dev/stdout\"") && !target.starts_with("\"/dev/stderr\"")) return true;
      }
      ++i;
      operand = false;
    } else if (c == '@') {
      return true;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < p.size() && ident_char(p[j])) ++j;
      const std::string_view word = p.substr(i, j - i);
      if (word == "system") return true;
      if (word == "print" || word == "printf") {
        in_print = true;
        print_depth = depth;
      }
      // A regular expression may follow these words; after any other name
      // a '/' is read as a division.
      operand = !(word == "print" || word == "printf" || word == "return" || word == "else" || word == "do" ||
                  word == "in" || word == "case");
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) || p[i] == '.')) ++i;
      operand = true;
    } else if (c == '(' || c == '[') {
      ++depth;
      ++i;
      operand = false;
    } else if (c == ')' || c == ']') {
      --depth;
      ++i;
      operand = true;
    } else if (c == ';' || c == '\n' || c == '{' || c == '}') {
      if (depth <= print_depth) in_print = false;
      ++i;
      operand = false;
    } else if ((c == '+' || c == '-') && i + 1 < p.size() && p[i + 1] == c) {
      // x++ / 2 divides; taking it for an operand keeps a division from
      // being passed over as a regular expression.
      i += 2;
      operand = true;
    } else {
      ++i;
      operand = false;
    }
  }
  return false;
}

// The rest of the sed script's line from `i` (a file name or text), and
// `i` moved past it.
std::string_view sed_line_rest(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const std::size_t start = i;
  while (i < s.size() && s[i] != '\n') ++i;
  return s.substr(start, i - start);
}

bool sed_standard_stream(std::string_view file) { return file == "/dev/stdout" || file == "/dev/stderr"; }

// Reads a sed script as GNU sed does, for the commands that run a program
// (e, the e flag of s), write a file (w, W, the w flag of s) or read one
// (r, R). Anything not understood makes the script unreadable.
void read_sed_script(std::string_view s, ProgramVerdict& v) {
  std::size_t i = 0;
  const auto fail = [&] { v.unreadable = true; };
  // A delimited part (a regular expression or replacement) from just past
  // its opening delimiter; false when it does not close.
  const auto skip_delimited = [&](char delim) {
    while (i < s.size() && s[i] != delim) {
      if (s[i] == '\\') ++i;
      if (i >= s.size()) return false;
      if (s[i] == '\n' && delim != '\n') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  const auto address = [&]() -> bool {
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '~')) {
      ++i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
      return true;
    }
    if (i < s.size() && s[i] == '$') {
      ++i;
      return true;
    }
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char delim = '/';
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
        delim = s[i];
      }
      ++i;
      if (!skip_delimited(delim)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return true;
    }
    return true;
  };
  while (i < s.size() && !v.unreadable) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '{' || c == '}' || c == '!') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (!address()) return fail();
    if (i < s.size() && s[i] == ',') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (!address()) return fail();
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= s.size()) return;
    const char cmd = s[i++];
    switch (cmd) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F': case ';': case '\n':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        while (i < s.size() && (s[i] == ' ' || std::isdigit(static_cast<unsigned char>(s[i])))) ++i;
        break;
      case 'a': case 'i': case 'c':
        // Text to the end of the line; a backslash at the end of a line
        // carries it on.
        while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
        break;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i < s.size() && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
        break;
      case 'r': case 'R':
        v.read_files.emplace_back(sed_line_rest(s, i));
        break;
      case 'w': case 'W': {
        const std::string_view file = sed_line_rest(s, i);
        if (file.empty()) return fail();
        if (!sed_standard_stream(file)) v.written_files.emplace_back(file);
        break;
      }
      case 's': case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return fail();
        const char delim = s[i++];
        if (!skip_delimited(delim) || !skip_delimited(delim)) return fail();
        if (cmd == 'y') break;
        while (i < s.size()) {
          const char f = s[i];
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              std::isdigit(static_cast<unsigned char>(f))) {
            ++i;
          } else if (f == 'w') {
            ++i;
            const std::string_view file = sed_line_rest(s, i);
            if (file.empty()) return fail();
            if (!sed_standard_stream(file)) v.written_files.emplace_back(file);
            break;
          } else if (f == ';' || f == '\n' || f == '}' || f == ' ' || f == '\t' || f == '\r' || f == '#') {
            break;
          } else {
            // e runs the pattern space as a command; anything else is not
            // known.
            return fail();
          }
        }
        break;
      }
      default:
        // e runs a command; other letters are not known.
        return fail();
    }
  }
}

// The options of awk: which take a value, and the ones that make the
// program unreadable from the text (a program file, a library, an
// extension, output files of the profiler and the variable dump).
void read_awk_command(std::span<const std::string> words, std::size_t ci, ProgramVerdict& v) {
  std::vector<std::size_t> sources;
  std::size_t i = ci + 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w.starts_with("--")) {
      const std::string_view name = std::string_view(w).substr(2, w.find('=') == std::string::npos ? std::string::npos
                                                                                                  : w.find('=') - 2);
      const bool glued = w.find('=') != std::string::npos;
      const auto is = [&](std::string_view full) { return !name.empty() && full.starts_with(name); };
      if (is("field-separator") || is("assign")) {
        if (!glued) ++i;
      } else if (is("source")) {
        if (!glued) {
          ++i;
          sources.push_back(i);
        } else {
          v.unreadable = v.unreadable || awk_program_acts(std::string_view(w).substr(w.find('=') + 1));
        }
      } else if (in_list(name, {"characters-as-bytes", "traditional", "copyright", "gen-pot", "help", "bignum",
                                "use-lc-numeric", "non-decimal-data", "optimize", "posix", "re-interval",
                                "no-optimize", "sandbox", "lint", "version", "csv"})) {
      } else {
        v.unreadable = true;  // --file, --exec, --include, --load, --profile, ... or not known
        return;
      }
      continue;
    }
    bool value_taken = false;
    for (std::size_t k = 1; k < w.size() && !value_taken; ++k) {
      const char c = w[k];
      if (c == 'F' || c == 'v' || c == 'e') {
        value_taken = true;
        if (k + 1 < w.size()) {
          if (c == 'e') v.unreadable = v.unreadable || awk_program_acts(std::string_view(w).substr(k + 1));
        } else {
          ++i;
          if (c == 'e') sources.push_back(i);
        }
      } else if (std::string_view("bcCghkMNOPrsStVn").find(c) == std::string_view::npos) {
        v.unreadable = true;  // -f, -E, -i, -l, -o, -p, -d, -W, -L and letters not known
        return;
      }
    }
  }
  if (sources.empty()) sources.push_back(i);
  for (std::size_t at : sources) {
    if (at >= words.size()) {
      v.unreadable = true;
      return;
    }
    v.program_words.push_back(at);
    if (awk_program_acts(words[at])) v.unreadable = true;
  }
}

void read_sed_command(std::span<const std::string> words, std::size_t ci, ProgramVerdict& v) {
  std::vector<std::size_t> scripts;
  std::size_t i = ci + 1;
  std::vector<std::string_view> glued_scripts;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      if (scripts.empty() && glued_scripts.empty()) {
        scripts.push_back(i);
        continue;
      }
      continue;  // a file operand
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto is = [&](std::string_view full) { return !name.empty() && full.starts_with(name); };
      if (is("in-place")) {
        v.in_place = true;
      } else if (is("expression")) {
        if (eq == std::string::npos) {
          scripts.push_back(++i);
        } else {
          glued_scripts.push_back(std::string_view(w).substr(eq + 1));
        }
      } else if (is("line-length")) {
        if (eq == std::string::npos) ++i;
      } else if (!in_list(name, {"quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix",
                                  "debug", "sandbox", "follow-symlinks", "binary", "help", "version"})) {
        v.unreadable = true;  // --file or an option not known
        return;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'i') {
        v.in_place = true;  // the rest of the word is the backup suffix
        break;
      }
      if (c == 'e' || c == 'l') {
        if (k + 1 < w.size()) {
          if (c == 'e') glued_scripts.push_back(std::string_view(w).substr(k + 1));
        } else {
          ++i;
          if (c == 'e') scripts.push_back(i);
        }
        break;
      }
      if (std::string_view("nErsuzb").find(c) == std::string_view::npos) {
        v.unreadable = true;  // -f or a letter not known
        return;
      }
    }
  }
  for (std::string_view g : glued_scripts) read_sed_script(g, v);
  for (std::size_t at : scripts) {
    if (at >= words.size()) {
      v.unreadable = true;
      return;
    }
    v.program_words.push_back(at);
    read_sed_script(words[at], v);
  }
  if (scripts.empty() && glued_scripts.empty()) v.unreadable = true;
}

}  // namespace

std::optional<ProgramVerdict> read_text_program(std::span<const std::string> words, std::size_t ci,
                                                std::string_view name) {
  if (ci >= words.size()) return std::nullopt;
  ProgramVerdict v;
  if (is_awk(name)) {
    read_awk_command(words, ci, v);
  } else if (is_sed(name)) {
    read_sed_command(words, ci, v);
  } else {
    return std::nullopt;
  }
  return v;
}

}  // namespace korva
