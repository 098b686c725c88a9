// A line that runs a file an earlier step of the same line writes: what
// runs then cannot be read from the file before the line runs.

#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/action/char_set.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/run_file_check.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/shell/writes.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

// The last part of a path word as compared between the steps of one line:
// quotes gone, '\\' as '/', lower case (a file system may ignore case).
std::string last_part_key(std::string_view word) {
  std::string w = ascii_lower(unquote_word(text::strip_quotes(trim_white_space(word))));
  std::replace(w.begin(), w.end(), '\\', '/');
  while (w.size() > 1 && w.back() == '/') w.pop_back();
  const std::size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// Whether two path words may name the same file: the same last part, or one
// the text cannot settle (a variable, a substitution, a wildcard).
bool may_be_same_file(std::string_view a, std::string_view b) {
  const auto unsettled = [](std::string_view k) { return k.find_first_of("$`*?[") != std::string_view::npos; };
  if (a.empty() || b.empty() || a == "." || a == ".." || b == "." || b == "..") return false;
  return a == b || unsettled(a) || unsettled(b);
}

// Programs that build a program from sources: what they write with -o is
// compiled code, which runs no differently for having been built by the
// same line.
bool is_compiler(std::string_view name) {
  return in_list(name, {"gcc", "g++", "cc", "c++", "clang", "clang++", "go", "rustc", "zig", "tcc", "gfortran",
                        "swiftc", "ghc", "nim", "ldc2", "dmd", "ld", "nvcc", "javac", "kotlinc", "tsc"});
}

// The output words a compiler's options name (-o x, -ox, --output x,
// --output=x).
std::vector<std::string> compiler_outputs(std::string_view simple_command) {
  std::vector<std::string> out;
  const std::vector<std::string> words = shell_words(simple_command);
  const std::size_t ci = command_index(words);
  if (ci >= words.size() || !is_compiler(command_name(words[ci]))) return out;
  for (std::size_t i = ci + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if ((w == "-o" || w == "--output" || w == "-out") && i + 1 < words.size()) {
      out.push_back(words[i + 1]);
    } else if (w.starts_with("--output=")) {
      out.push_back(w.substr(9));
    } else if (w.starts_with("-o") && w.size() > 2) {
      out.push_back(w.substr(2));
    }
  }
  return out;
}

// The last parts of the files a simple command runs: its command word when
// that names a file by a path, the program an interpreter is given (with
// the words its options may take before it), the file source or "."
// reads, a module python runs with -m, and a build tool's task files.
std::vector<std::string> files_run_by(std::string_view simple_command, unsigned depth = 0) {
  std::vector<std::string> out;
  const std::vector<std::string> words = shell_words(without_brackets(simple_command));
  const std::size_t ci = command_index(words);
  if (ci >= words.size()) return out;
  const std::string raw = unquote_word(text::strip_quotes(words[ci]));
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return c == '/' || c == '\\' || c == '$' || c == '`'; })) {
    out.push_back(last_part_key(raw));
  }
  const std::string name = command_name(words[ci]);
  if (name == "source" || name == "." || is_interpreter(name)) {
    // Options that take the next word as their value, in the shells and
    // the common interpreters.
    static constexpr std::array<std::string_view, 14> kValued = {
        "-o", "+o", "-O", "+O", "--rcfile", "--init-file", "-W", "-X", "-r", "--require", "--import", "--loader",
        "-I", "--eval"};
    for (std::size_t i = ci + 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--") continue;
      if (std::find(kValued.begin(), kValued.end(), w) != kValued.end()) {
        ++i;
        continue;
      }
      // A shell's command string is a line of its own, run in the same
      // folder: what its steps run counts too.
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos && i + 1 < words.size() &&
          !name.starts_with("py")) {
        if (depth < 2) {
          for (std::string_view piece : simple_command_views(words[i + 1])) {
            for (std::string& key : files_run_by(piece, depth + 1)) out.push_back(std::move(key));
          }
        }
        break;
      }
      if ((w.starts_with('-') || w.starts_with('+')) && w != "-") continue;
      std::string key = last_part_key(w);
      if (i > ci + 1 && words[i - 1] == "-m") {
        key = ascii_lower(w);
        if (const std::size_t dot = key.rfind('.'); dot != std::string::npos) key = key.substr(dot + 1);
        key += ".py";
      }
      out.push_back(std::move(key));
      break;
    }
  }
  const RunFiles run = collect_run_files(simple_command, 0);
  for (const Build* build : run.builds) {
    for (const std::string& entry : build->files) {
      if (!entry.ends_with("/*")) out.push_back(last_part_key(entry));
    }
  }
  return out;
}

// Whether a step of the line runs a file an earlier step writes, given
// the steps and what step i writes (`targets_of(i)`, asked for each step
// but the last, in order, and only while no step has been found to run a
// written file).
template <class TargetsOf>
bool runs_a_written_file(std::span<const std::string_view> steps, TargetsOf&& targets_of) {
  std::vector<std::string> written;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string_view step = steps[i];
    if (!written.empty()) {
      for (const std::string& key : files_run_by(step)) {
        for (const std::string& w : written) {
          if (may_be_same_file(key, w)) return true;
        }
      }
    }
    // What the last step writes runs nowhere later in the line.
    if (i + 1 >= steps.size()) break;
    const auto targets = targets_of(i);
    if (targets.empty()) continue;
    const std::vector<std::string> built = compiler_outputs(step);
    for (const std::string& target : targets) {
      if (std::find(built.begin(), built.end(), target) != built.end()) continue;
      written.push_back(last_part_key(target));
    }
  }
  return false;
}

}  // namespace

namespace shell_parts {

// Whether a simple command of the line runs a file that an earlier one
// writes: as the command word, as an interpreter's program, by source or
// ".", or as a build tool's task file. What runs is what the line put in
// the file, and that cannot be read from the file before the line runs.
bool runs_a_file_the_line_writes(std::string_view text, const CommandWrites* known) {
  if (!has_any(text, ";&|\n")) return false;
  if (known != nullptr && known->command == text) {
    const std::vector<std::string_view> steps(known->simple.begin(), known->simple.end());
    return runs_a_written_file(steps, [&](std::size_t i) {
      return i < known->targets.size() ? std::span<const std::string>(known->targets[i]) : std::span<const std::string>();
    });
  }
  // The steps as read_command_writes cuts the line, and what each but the
  // last writes; the rest of that reading (the files each step finds) is
  // not needed here.
  const std::vector<std::string_view> steps = simple_command_views(text);
  return runs_a_written_file(steps, [&](std::size_t i) { return step_write_targets(text, steps, i); });
}

}  // namespace shell_parts

}  // namespace korva
