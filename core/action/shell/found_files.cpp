// The files a command reaches without naming them one by one: what find,
// fd and diff read under a folder, the names that ls, find and the like
// print for a later step, and which commands only handle such names.

#include "core/action/shell/found_files.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/data_paths.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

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
  return in_list(w, {"-e", "--extension", "-t", "--type", "-E", "--exclude", "-d", "--max-depth", "--min-depth",
                    "--exact-depth", "-S", "--size", "-c", "--color", "-j", "--threads", "--changed-within",
                    "--changed-before", "-o", "--owner", "--ignore-file", "--max-results", "--path-separator",
                    "--base-directory", "--search-path", "--batch-size", "--format"});
}

}  // namespace

bool handles_names_only(std::string_view name) {
  return in_list(name, {"echo", "printf", "ls", "dir", "du", "stat", "basename", "dirname", "realpath", "readlink",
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
  if (in_list(name, {"awk", "gawk", "mawk", "nawk"})) {
    // getline reads from a file its program names, which may be the line.
    return std::none_of(args.begin(), args.end(), [](const std::string& a) { return text::contains(a, "getline"); });
  }
  if (in_list(name, {"md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum", "cksum"})) {
    // --check opens the files its input lists.
    return std::none_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--check" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos);
    });
  }
  return in_list(name, {"cat", "tac", "sort", "uniq", "head", "tail", "grep", "egrep", "fgrep", "rg", "cut", "tr",
                       "nl", "wc", "column", "less", "more", "sed", "gsed", "paste", "fold", "fmt", "rev", "tee",
                       "base64", "xxd", "od", "hexdump", "jq", "pv", "expand", "unexpand", "iconv", "strings",
                       "echo", "printf", "true", "false"});
}

bool takes_names_from_input(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  for (std::size_t i = 0; i < ci && i < words.size(); ++i) {
    const std::string wrapper = command_name(words[i]);
    if (wrapper == "xargs" || wrapper == "parallel") return true;
  }
  if (ci >= words.size()) return false;
  const bool copies = name == "cpio" || name == "bsdcpio";
  for (std::size_t i = ci + 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "-@" || a == "--names-stdin" || a == "-T" || a.starts_with("-T-") || text::contains(a, "from")) return true;
    if (copies && a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("op") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool may_print_a_list(std::string_view simple) {
  while (!simple.empty() && (simple.front() == ' ' || simple.front() == '\t' || simple.front() == '(')) {
    simple.remove_prefix(1);
  }
  if (simple.starts_with('<')) return true;
  for (std::string_view name : {"cat", "tac", "head", "tail", "sort", "uniq", "shuf", "cut", "awk", "gawk", "mawk",
                                "sed", "gsed", "strings", "jq", "rev"}) {
    if (simple.starts_with(name) && (simple.size() == name.size() || simple[name.size()] == ' ')) return true;
  }
  return false;
}

FoundFiles found_files(std::span<const std::string> words, std::size_t ci, std::string_view name) {
  FoundFiles out;
  // A file's text printed for a later step to take as names: by a
  // printer (cat list), or as a bare input redirection in a substitution
  // ($(< list)).
  const auto listed = [&](std::string_view file) {
    std::string root(1, kListedNamesRoot);
    root.append(file);
    out.name_roots.push_back(std::move(root));
  };
  if (ci >= words.size()) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "<" && i + 1 < words.size()) {
        listed(words[i + 1]);
      } else if (words[i].size() > 1 && words[i][0] == '<' && words[i][1] != '<' && words[i][1] != '(') {
        listed(std::string_view(words[i]).substr(1));
      }
    }
    return out;
  }
  const std::span<const std::string> args = words.subspan(ci + 1);
  // A here-document's text is the line's own words, already read.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("<<"); })) return out;
  if (in_list(name, {"cut", "awk", "gawk", "mawk", "sed", "gsed", "strings", "jq", "rev"})) {
    // A program that makes new text of a file's lines prints names that
    // cannot be told: an empty list word, which reads as no list at all.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); })) listed("");
    return out;
  }
  if (in_list(name, {"cat", "tac", "head", "tail", "sort", "uniq", "shuf"})) {
    // These print some of a file's lines as they are, so every name they
    // may print is in the file. Any operand may be the file: a value of
    // an option taken for one names no file, which reads as no list.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "<" && i + 1 < args.size()) {
        listed(args[++i]);
      } else if (a.size() > 1 && a[0] == '<' && a[1] != '<' && a[1] != '(') {
        listed(std::string_view(a).substr(1));
      } else if (!a.starts_with('-') && a.find_first_of("<>|&") == std::string::npos) {
        listed(a);
      }
    }
    return out;
  }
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
  } else if (in_list(name, {"ls", "dir", "tree", "du", "gci", "get-childitem"})) {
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
  } else if (in_list(name, {"locate", "mlocate", "plocate", "slocate"})) {
    out.name_roots.emplace_back("/");
  } else if (in_list(name, {"diff", "colordiff"})) {
    // Folders given to diff are compared file by file, with their
    // contents printed; with -N or -r every file in them.
    bool operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      if (!operands && w == "--") {
        operands = true;
      } else if (!operands && in_list(w, {"-C", "-U", "-F", "-I", "-L", "-x", "-X", "-D", "--label"})) {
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

}  // namespace korva
