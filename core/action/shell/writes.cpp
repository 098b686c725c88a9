// What a command line writes, read from its text: redirect targets, the
// files its commands name as their output, and the folders under which a
// step reads files it did not name.

#include "core/action/shell/writes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/braces.hpp"
#include "core/action/shell/folders.hpp"
#include "core/action/shell/data_paths.hpp"
#include "core/action/shell/found_files.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/shell/substitutions.hpp"
#include "core/action/shell/text_programs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using text::contains;

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

const Regex& redirect_pattern() {
  // The operator must not continue another one (>>, &>, 2>&1), so the
  // character before it is checked. Every output operator bash has opens
  // a file: N> and N>> with a descriptor number of any length, the
  // clobbering N>|, &> and &>>, <> and >&word (both output streams, when
  // the word is not a descriptor). The operator is group 1. The target,
  // group 2, is the whole word: quoted runs and plain characters glued
  // together up to the next blank or separator.
  static const Regex re(
      "(?:^|[^>&0-9])(\\d*>&|\\d*>[>|]?|&>>?)\\s*((?:\"[^\"]*\"|'[^']*'|[^\\s;&|<>])+)");
  return re;
}

// Whether a word is one quoted run from its first character to its last.
bool one_quoted_run(std::string_view word) {
  if (word.size() < 2 || (word.front() != '"' && word.front() != '\'')) return false;
  return word.find(word.front(), 1) == word.size() - 1;
}

// Whether a cluster of sed's short options turns on editing in place: -i
// after any of the flags that take no value, as in -Ei, -ni or -ri.bak
// (a flag that takes a value, such as -e, takes the rest of the word).
bool in_place_cluster(std::string_view word) {
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  std::size_t i = 1;
  while (i < word.size() && std::string_view("nrEsuzb").find(word[i]) != std::string_view::npos) ++i;
  return i < word.size() && word[i] == 'i';
}

// Whether the word after >& names a descriptor to copy or close (2>&1,
// >&-, 3>&4-) rather than a file.
bool names_descriptor(std::string_view word) {
  if (word == "-") return true;
  if (word.ends_with('-')) word.remove_suffix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {
std::vector<std::string> write_targets_of(std::string_view simple_command);
}

namespace {

// Whether the line holds a command that finds files: without one of these
// names no step reaches files it did not name. git finds files only as
// "git diff" or "git grep", so its subcommands stand for it.
bool may_find_files(std::string_view line) {
  static constexpr std::string_view kFinders[] = {"find", "ls",   "fd",  "tree", "du",  "locate",
                                                  "diff", "grep", "dir", "gci",  "get-childitem"};
  // The names by their first letter, as bits of kFinders.
  static constexpr std::array<std::uint16_t, 256> kByFirst = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::size_t k = 0; k < std::size(kFinders); ++k) {
      t[static_cast<unsigned char>(kFinders[k].front())] |= static_cast<std::uint16_t>(1U << k);
      t[static_cast<unsigned char>(kFinders[k].front() - 'a' + 'A')] |= static_cast<std::uint16_t>(1U << k);
    }
    return t;
  }();
  // Quotes and backslashes inside a name (f\ind, fi''nd) vanish before it
  // runs, so they are passed over while comparing: each name is tried only
  // where its first letter stands, in one pass over the line.
  const auto skipped = [](char c) { return c == '\\' || c == '\'' || c == '"'; };
  for (std::size_t i = 0; i < line.size(); ++i) {
    for (unsigned names = kByFirst[static_cast<unsigned char>(line[i])]; names != 0; names &= names - 1) {
      const std::string_view name = kFinders[std::countr_zero(names)];
      std::size_t k = 1;
      std::size_t at = i + 1;
      while (k < name.size() && at < line.size()) {
        if (skipped(line[at])) {
          ++at;
        } else if (ascii_lower(line[at]) == name[k]) {
          ++at;
          ++k;
        } else {
          break;
        }
      }
      if (k == name.size()) return true;
    }
  }
  return false;
}

// The simple command without what opens or closes a group or sub-shell
// around it: "(find ." gives "find .", "xargs cat)" gives "xargs cat".
// Only closing brackets without an opening one in the text go.
std::string_view step_text(std::string_view simple) {
  while (!simple.empty() && (simple.front() == '(' || simple.front() == '{' || simple.front() == '!' ||
                             simple.front() == ' ' || simple.front() == '\t')) {
    simple.remove_prefix(1);
  }
  auto opened = std::count(simple.begin(), simple.end(), '(');
  auto closed = std::count(simple.begin(), simple.end(), ')');
  while (!simple.empty() && (simple.back() == ' ' || simple.back() == '\t' || simple.back() == '}' ||
                             (simple.back() == ')' && closed > opened))) {
    if (simple.back() == ')') --closed;
    simple.remove_suffix(1);
  }
  return simple;
}

// Whether the simple command at `i` pipes its output into the next one:
// a '|' or "|&" follows it, and not as part of ">|".
bool pipes_on(std::string_view line, std::span<const std::string_view> views, std::size_t i) {
  if (i + 1 >= views.size() || views[i].ends_with('>')) return false;
  std::size_t at = static_cast<std::size_t>(views[i].data() - line.data()) + views[i].size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at < line.size() && line[at] == '|' && (at + 1 >= line.size() || line[at + 1] != '|');
}

// Whether a line may hold a step that takes names from its input or from
// a substitution's text: a cheap look for the programs that do.
bool line_may_take_names(std::string_view line) {
  // One pass, each text tried only where its first byte stands.
  const auto at = [&](std::size_t i, std::string_view text) { return line.substr(i, text.size()) == text; };
  for (std::size_t i = 0; i < line.size(); ++i) {
    switch (line[i]) {
      case '`':
        return true;
      case '$':
        if (at(i + 1, "(")) return true;
        break;
      case '-':
        if (at(i + 1, "T") || at(i + 1, "@")) return true;
        break;
      case 'x':
        if (at(i, "xargs")) return true;
        break;
      case 'p':
        if (at(i, "parallel")) return true;
        break;
      case 'f':
        if (at(i, "from")) return true;
        break;
      case 'c':
        if (at(i, "cpio")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void add_roots(std::vector<std::string>& into, std::span<const std::string> roots) {
  for (const std::string& root : roots) {
    if (std::find(into.begin(), into.end(), root) == into.end()) into.push_back(root);
  }
}

// The reading of one line: what each step reads, and the names of found
// files the line prints.
struct LineFlow {
  std::vector<std::vector<std::string>> reads;
  std::vector<std::string> names_out;
};

// How deep substitutions inside one another are followed for the names
// they print; the classifier calls deeper nesting unreadable.
constexpr unsigned kFlowDepth = 4;

// `targets` are the files each step writes, when the caller has them.
LineFlow line_flow(std::string_view line, unsigned depth, std::span<const std::string_view> views,
                   const std::vector<std::vector<std::string>>* targets = nullptr) {
  LineFlow flow;
  flow.reads.resize(views.size());
  if (depth > kFlowDepth) return flow;
  // A name stands whole inside one simple command (what lies between two
  // is white space and separators, which end every name), so the line
  // may find files when one of its steps may; the steps before the first
  // such step are known to find none.
  // A file's text is a list of names only to a step that takes names:
  // in a substitution, or a line that holds such a step.
  const bool lists_taken = depth > 0 || line_may_take_names(line);
  const auto finds = [&](std::string_view step) {
    return may_find_files(step) ||
           (lists_taken && (may_print_a_list(step) || contains(step, "$(") || contains(step, "`")));
  };
  std::size_t first_finder = 0;
  if (depth == 0) {
    while (first_finder < views.size() && !finds(views[first_finder])) ++first_finder;
    if (first_finder == views.size()) return flow;
  } else if (!may_find_files(line) && !std::any_of(views.begin(), views.end(), finds)) {
    return flow;
  }
  const auto step_may_find_files = [&](std::size_t i) { return i == first_finder || (i > first_finder && finds(views[i])); };
  // The names a substitution prints become words of the step it stands
  // in (the last step that begins at or before it).
  std::vector<std::vector<std::string>> substituted(views.size());
  if (contains(line, "$(") || contains(line, "`") || contains(line, "<(") || contains(line, ">(")) {
    // The bodies come in the order they stand in the line, so the search
    // for each and for its step goes on from where the last one ended.
    std::size_t from = 0;
    std::size_t step = 0;
    for (const std::string& body : find_substitutions(line).commands) {
      std::size_t at = line.find(body, from);
      // $(< list) stands in the line as its file, read as cat's.
      if (at == std::string_view::npos && body.starts_with("cat ")) {
        at = line.find(trim_white_space(std::string_view(body).substr(4)), from);
      }
      if (at == std::string_view::npos) continue;
      from = at + 1;
      while (step + 1 < views.size() && static_cast<std::size_t>(views[step + 1].data() - line.data()) <= at) ++step;
      std::vector<std::string> names = line_flow(body, depth + 1, simple_command_views(body)).names_out;
      for (std::string& name : names) {
        if (name.starts_with(kListedNamesRoot)) name[0] = kSubstitutedNamesRoot;
      }
      if (!names.empty() && !views.empty()) add_roots(substituted[step], names);
    }
  }
  bool moved = false;
  std::vector<std::string> piped;
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A step of the line itself that finds nothing and is handed no names
    // passes none on; inside a substitution its folder change still counts.
    if (depth == 0 && piped.empty() && substituted[i].empty() && !step_may_find_files(i)) continue;
    // The words as the shell runs them, as the classifier reads them:
    // f\ind and "find" are find.
    std::vector<std::string> words;
    for (std::string_view chunk : shell_chunks(step_text(views[i]))) {
      words.push_back(chunk_word(chunk));
    }
    const std::size_t ci = command_index(words);
    const std::string name = ci < words.size() ? command_name(words[ci]) : std::string();
    if (ci < words.size() && is_folder_change(words[ci])) moved = true;
    const FoundFiles found = found_files(words, ci, name);
    std::vector<std::string>& reads = flow.reads[i];
    add_roots(reads, found.read_roots);
    std::vector<std::string> out = found.name_roots;
    if (!substituted[i].empty()) {
      // echo $(find ...) prints the names on; cat $(find ...) reads them.
      const bool names_only = ci < words.size() && handles_names_only(name) &&
                              std::none_of(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(ci),
                                           [](const std::string& w) { return command_name(w) == "xargs"; });
      add_roots(names_only ? out : reads, substituted[i]);
    }
    if (!piped.empty()) {
      if (reads_input_as_text(words, ci, name)) {
        add_roots(out, piped);
      } else if (takes_names_from_input(words, ci, name)) {
        add_roots(reads, piped);
      } else {
        // A file's text fed to a program that reads it as data of its
        // own names nothing.
        for (const std::string& root : piped) {
          if (!root.starts_with(kListedNamesRoot) && !root.starts_with(kSubstitutedNamesRoot)) {
            add_roots(reads, std::span<const std::string>(&root, 1));
          }
        }
      }
    }
    // Inside a substitution the folder changes are not followed: a
    // relative root after one may be anywhere.
    if (depth > 0 && moved) {
      for (auto* roots : {&reads, &out}) {
        for (std::string& root : *roots) {
          if (!root.starts_with('/') && !root.starts_with('~')) root = "/";
        }
      }
    }
    if (pipes_on(line, views, i)) {
      piped = std::move(out);
      continue;
    }
    piped.clear();
    if (out.empty()) continue;
    // Names kept in a file may be read by a later step of the line.
    if (i + 1 < views.size() && !(targets != nullptr ? (*targets)[i].empty() : write_targets(views[i]).empty())) {
      add_roots(reads, out);
    } else {
      add_roots(flow.names_out, out);
    }
  }
  return flow;
}

}  // namespace

std::vector<std::vector<std::string>> found_file_roots(std::string_view command) {
  return read_command_writes(command).found_roots;
}

CommandWrites read_command_writes(std::string_view command) {
  CommandWrites reading;
  reading.command = std::string(command);
  const std::vector<std::string_view> views = simple_command_views(command);
  reading.simple.assign(views.begin(), views.end());
  reading.targets.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) reading.targets.push_back(step_write_targets(command, views, i));
  reading.found_roots = line_flow(command, 0, views, &reading.targets).reads;
  return reading;
}

std::vector<std::string> step_write_targets(std::string_view line, std::span<const std::string_view> steps,
                                            std::size_t i) {
  const std::size_t begin = static_cast<std::size_t>(steps[i].data() - line.data());
  const std::size_t end = begin + steps[i].size();
  const bool cut_operator = steps[i].ends_with('>') && end < line.size() && (line[end] == '|' || line[end] == '&') &&
                            (end + 1 >= line.size() || line[end + 1] != line[end]);
  if (cut_operator && i + 1 < steps.size()) {
    const std::size_t next_end = static_cast<std::size_t>(steps[i + 1].data() - line.data()) + steps[i + 1].size();
    return write_targets(line.substr(begin, next_end - begin));
  }
  return write_targets(steps[i]);
}

std::vector<std::string> write_targets(std::string_view simple_command) {
  // Words with braces are read as the shell expands them; past the bounds
  // the command is unreadable to the classifier and the words stay as
  // written here.
  if (simple_command.find('{') != std::string_view::npos) {
    const std::vector<std::string_view> chunks = shell_chunks(simple_command);
    if (std::any_of(chunks.begin(), chunks.end(), [](std::string_view c) { return has_brace_expansion(c); })) {
      if (const std::optional<std::string> expanded = expand_braces_in_line(simple_command)) {
        return write_targets_of(*expanded);
      }
    }
  }
  return write_targets_of(simple_command);
}

namespace {
std::vector<std::string> write_targets_of(std::string_view simple_command) {
  std::vector<std::string> targets;
  // A search that runs out of work gives the redirects found so far; the
  // command's own targets below still count. Every output operator holds a
  // '>', so a command without one is not searched.
  if (auto found = simple_command.find('>') == std::string_view::npos ? RegexResult<std::vector<RegexMatch>>()
                                                                       : redirect_pattern().find_all(simple_command)) {
    for (const RegexMatch& m : *found) {
      const std::string_view op = m.group(simple_command, 1);
      const std::string_view word = m.group(simple_command, 2);
      if (op.ends_with('&') && names_descriptor(word)) continue;
      // A target quoted as a whole loses its quotes at both ends; one glued
      // from quoted and plain parts ("$HOME"/.bashrc) loses every quote, as
      // the words of a command do.
      const bool glued = !one_quoted_run(word) && text::strip_quotes(word).find_first_of("\"'") != std::string_view::npos;
      std::string t = glued ? unquote_word(word) : std::string(text::strip_quotes(word));
      if (t == "/dev/null" || t == "nul" || t.starts_with('&')) continue;
      targets.push_back(std::move(t));
    }
  }

  const std::vector<std::string> words = shell_words(simple_command);
  const std::size_t ci = command_index(words);
  if (ci >= words.size()) return targets;
  const std::string name = command_name(words[ci]);
  // The operands, read only for the commands below that take them.
  const auto operands = [&] {
    std::vector<std::string> args;
    for (std::size_t i = next_non_switch(words, ci + 1); i < words.size(); i = next_non_switch(words, i + 1)) {
      args.push_back(words[i]);
    }
    return args;
  };
  const auto word_after = [&](std::initializer_list<std::string_view> options) {
    std::vector<std::string> found;
    for (std::size_t i = ci + 1; i + 1 < words.size(); ++i) {
      const std::string lowered = ascii_lower(words[i]);
      if (in_list(lowered, options)) found.push_back(words[i + 1]);
    }
    return found;
  };

  if (name == "tee") {
    const std::vector<std::string> args = operands();
    targets.insert(targets.end(), args.begin(), args.end());
  } else if (in_list(name, {"sed", "gsed", "awk", "gawk", "mawk", "nawk"})) {
    // Files a sed script writes with w.
    if (const std::optional<ProgramVerdict> program = read_text_program(words, ci, name)) {
      targets.insert(targets.end(), program->written_files.begin(), program->written_files.end());
    }
    bool in_place = false;
    const bool sed = name == "sed" || name == "gsed";
    for (std::size_t i = ci + 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if ((w.starts_with("-i") && !w.starts_with("--")) || w == "--in-place" || w.starts_with("--in-place=") ||
          w == "inplace" || w == "--include=inplace" || (sed && in_place_cluster(w))) {
        in_place = true;
        break;
      }
    }
    if (in_place) {
      const std::vector<std::string> args = operands();
      targets.insert(targets.end(), args.begin(), args.end());
    }
  } else if (in_list(name, {"cp", "mv", "copy", "move", "ren", "rename", "ln", "xcopy", "robocopy", "install",
                            "copy-item", "move-item", "rsync"})) {
    if (const std::vector<std::string> args = operands(); args.size() >= 2) targets.push_back(args.back());
    for (std::string& w : word_after({"-destination"})) targets.push_back(std::move(w));
  } else if (in_list(name, {"out-file", "set-content", "add-content", "new-item", "sc", "ac", "ni"})) {
    std::vector<std::string> named = word_after({"-filepath", "-path", "-literalpath"});
    if (named.empty()) {
      if (const std::vector<std::string> args = operands(); !args.empty()) named.push_back(args.front());
    }
    for (std::string& w : named) targets.push_back(std::move(w));
  }
  for (std::string& w : output_targets(words, ci, name)) targets.push_back(std::move(w));
  return targets;
}
}  // namespace

}  // namespace korva
