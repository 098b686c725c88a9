// Code handed to interpreters in ways the line does not show as words:
// piped or redirected into them, given inline (-c, -e), read from their
// input, or as a shell's command string.

#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

}  // namespace

namespace shell_parts {

const Regex& activation_pattern() {
  static const Regex re(
      "(?i)^(?:\\./)?(?:\\.?[a-z0-9_-]*venv|\\.?env|virtualenv|\\.virtualenv)/(?:bin|scripts)/activate(?:\\.(?:bat|"
      "ps1|csh|fish))?$|^(?:~|\\$home|\\$\\{home\\}|\\$nvm_dir|\\$\\{nvm_dir\\})/(?:\\.nvm/)?nvm\\.sh$|^activate$");
  return re;
}

// Whether an interpreter reads its program from standard input: a "-"
// argument (or a path that names standard input), or nothing but options up
// to the end of the arguments or the bracket that closes a sub-shell.
bool reads_program_from_stdin(std::span<const std::string> words, std::size_t command) {
  // A POSIX shell's -s reads the commands from standard input and takes
  // the words after it as arguments.
  const std::string name = command < words.size() ? command_name(words[command]) : std::string();
  const bool shell = in_list(name, {"sh", "bash", "zsh", "dash", "ksh"});
  for (std::size_t i = command + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-" || w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0") return true;
    if (shell && w.size() > 1 && w[0] == '-' && w[1] != '-' && contains(w, "s")) return true;
    if (w.starts_with(')') || w == "}") return true;
    if (w == "-m" || !w.starts_with('-')) return false;
  }
  return true;
}

}  // namespace shell_parts

namespace {

// Whether a redirection word ("<", "0<<EOF", "2>/dev/null", "&>x") stands
// here; `input` tells whether it feeds standard input, `alone` whether its
// target is the next word.
bool is_redirection(std::string_view w, bool& input, bool& alone) {
  std::size_t d = 0;
  while (d < w.size() && std::isdigit(static_cast<unsigned char>(w[d])) != 0) ++d;
  const std::string_view op = w.substr(d);
  if (!(op.starts_with('<') || op.starts_with('>') || (d == 0 && op.starts_with("&>")))) return false;
  // A process substitution is a file name, not a redirection.
  if (op.starts_with("<(") || op.starts_with(">(")) return false;
  input = op.starts_with('<') && (d == 0 || w.substr(0, d) == "0");
  alone = op.find_first_not_of("<>&-|") == std::string_view::npos;
  return true;
}

}  // namespace

namespace shell_parts {

bool only_redirections(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool input = false;
    bool alone = false;
    if (!is_redirection(words[i], input, alone)) return false;
    if (alone) ++i;
  }
  return true;
}

std::vector<std::string> without_redirections(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool input = false;
    bool alone = false;
    if (is_redirection(words[i], input, alone)) {
      if (alone) ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

// Whether an interpreter takes its program from standard input (a "-" or
// a path naming it, or no program argument at all) while that input is
// redirected from a here-document, a here-string or a file, wherever the
// redirection stands among the words.
bool program_from_redirected_input(std::span<const std::string> words, std::size_t command, std::string_view name) {
  // A POSIX shell's -s reads the commands from standard input and takes
  // the words after it as arguments.
  const bool shell = in_list(name, {"sh", "bash", "zsh", "dash", "ksh"});
  bool redirected = false;
  bool program_named = false;
  bool from_stdin = false;
  for (std::size_t i = command + 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    bool input = false;
    bool alone = false;
    // A redirection glued to the word before it, as in "-s<<<code".
    if (const std::size_t lt = w.find('<'); lt != std::string_view::npos && lt > 0 && !w.substr(lt).starts_with("<(") &&
                                            std::isdigit(static_cast<unsigned char>(w[0])) == 0) {
      redirected = true;
      w = w.substr(0, lt);
    } else if (is_redirection(w, input, alone)) {
      redirected = redirected || input;
      if (alone) ++i;
      continue;
    }
    if (program_named || from_stdin) continue;
    if (w == "-" || w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0" ||
        (shell && w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('s') != std::string::npos)) {
      from_stdin = true;
    } else if (w == "-m" || !w.starts_with('-')) {
      program_named = true;
    }
  }
  return redirected && !program_named;
}

// Whether a compound command closing later in the line has its input
// redirected, as in "{ bash; } <<< code" or "while ...; done < file":
// the commands inside read that input.
bool closer_feeds_input(std::string_view rest) {
  for (std::size_t lt = rest.find('<'); lt != std::string_view::npos; lt = rest.find('<', lt + 1)) {
    if (lt + 1 < rest.size() && rest[lt + 1] == '(') continue;
    std::size_t j = lt;
    while (j > 0 && (rest[j - 1] == ' ' || rest[j - 1] == '\t' ||
                     std::isdigit(static_cast<unsigned char>(rest[j - 1])) != 0)) {
      --j;
    }
    const std::string_view before = rest.substr(0, j);
    if (before.ends_with('}') || before.ends_with(')') || before.ends_with("done") || before.ends_with("fi") ||
        before.ends_with("esac")) {
      return true;
    }
  }
  return false;
}

// Where a pipe into a compound command begins, as in "curl x | (cd d && sh)"
// or "... | if true; then sh; fi": the commands inside read the pipe.
std::optional<std::size_t> pipe_into_compound(std::string_view t) {
  static constexpr std::string_view kOpeners[] = {"(", "{", "if", "while", "until", "for", "case", "select", "!",
                                                  "time", "coproc"};
  for (std::size_t i = t.find('|'); i != std::string_view::npos; i = t.find('|', i + 1)) {
    if (i + 1 < t.size() && t[i + 1] == '|') {
      ++i;
      continue;
    }
    std::string_view after = t.substr(i + 1);
    while (!after.empty() && (after.front() == '&' || after.front() == ' ' || after.front() == '\t' ||
                              after.front() == '\n')) {
      after.remove_prefix(1);
    }
    for (std::string_view opener : kOpeners) {
      if (!after.starts_with(opener)) continue;
      const std::string_view next = after.substr(opener.size());
      if (opener == "(" || next.empty() || next.front() == ' ' || next.front() == '\t' || next.front() == '(' ||
          next.front() == ';') {
        return i;
      }
    }
  }
  return std::nullopt;
}

// Code piped into an interpreter (curl ... | sh, iwr ... | iex), also
// through an output process substitution (echo ... > >(sh)), whose input
// is what the command prints.
bool pipes_into_interpreter(std::string_view t) {
  // Only a '|' or a '>' begins either; the text between them is passed
  // over in one search each.
  std::size_t pipe = t.find('|');
  std::size_t arrow = t.find('>');
  while (pipe != std::string_view::npos || arrow != std::string_view::npos) {
    const std::size_t i = std::min(pipe, arrow);
    std::string_view after;
    if (i == pipe) {
      pipe = t.find('|', i + 1);
      if ((i > 0 && t[i - 1] == '|') || (i + 1 < t.size() && t[i + 1] == '|')) continue;
      after = t.substr(i + 1);
      while (!after.empty() && after.front() == '&') after.remove_prefix(1);
    } else {
      arrow = t.find('>', i + 1);
      if (i + 1 >= t.size() || t[i + 1] != '(') continue;
      after = t.substr(i + 2);
    }
    const auto ends_command = [](char c) { return c == ';' || c == '|' || c == '&' || c == '\n' || c == ')'; };
    after = after.substr(0, static_cast<std::size_t>(std::find_if(after.begin(), after.end(), ends_command) - after.begin()));
    const std::vector<std::string> words = shell_words(after);
    const std::size_t ci = command_index(words);
    if (ci >= words.size()) continue;
    const std::string name = command_name(words[ci]);
    if (name == "iex" || name == "invoke-expression") return true;
    if (is_interpreter(name) && reads_program_from_stdin(words, ci)) return true;
  }
  return false;
}

}  // namespace shell_parts

namespace {

// A cluster of one-letter options ("-Ic", "-we", "-lc") that holds one of
// `code_letters` before any letter in `value_letters`, whose value would be
// the rest of the word.
bool cluster_has(std::string_view word, std::string_view code_letters, std::string_view value_letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (code_letters.find(c) != std::string_view::npos) return true;
    if (value_letters.find(c) != std::string_view::npos) return false;
  }
  return false;
}

}  // namespace

namespace shell_parts {

// Inline code given to an interpreter on its command line (python -c,
// node -e, perl -e, powershell -EncodedCommand ...).
bool runs_inline_code(std::string_view versioned, std::span<const std::string> args) {
  // Every program below is an interpreter.
  if ((name_traits(versioned) & kInterpreter) == 0) return false;
  // node18, php8.2 and perl5.36 take the options node, php and perl take.
  std::string_view name = versioned;
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) != 0 || name.back() == '.' ||
                           name.back() == '-')) {
    name.remove_suffix(1);
  }
  if (name.empty()) name = versioned;
  std::size_t option_count = 0;
  while (option_count < args.size() && is_option_but_m(args[option_count])) ++option_count;
  const std::span<const std::string> options = args.first(option_count);
  const auto any_option = [&](auto&& test) { return std::any_of(options.begin(), options.end(), test); };

  if (name == "py" || name.starts_with("python")) {
    return any_option([](const std::string& o) { return o.starts_with("-c") || cluster_has(o, "c", "WXm"); });
  }
  if (in_list(name, {"node", "nodejs", "deno", "bun"})) {
    return any_option([](const std::string& o) {
      return o == "-e" || o == "-p" || o == "--eval" || o == "--print" || o.starts_with("--eval=") ||
             o.starts_with("--print=") || cluster_has(o, "ep", "r");
    });
  }
  if (name == "perl") {
    const bool option_hit = any_option([](const std::string& o) {
      if (o.starts_with("--")) return false;
      bool has_e = false;
      for (std::size_t i = 1; i < o.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(o[i]))) return false;
        if (o[i] == 'e' || o[i] == 'E') has_e = true;
      }
      return has_e;
    });
    if (option_hit) return true;
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a.starts_with("-e") || a.starts_with("-E"); });
  }
  if (name == "ruby") return any_option([](const std::string& o) { return o == "-e" || cluster_has(o, "e", "CEFIKrxT0"); });
  if (name == "lua") return any_option([](const std::string& o) { return o == "-e" || cluster_has(o, "e", "l"); });
  if (name == "osascript") return any_option([](const std::string& o) { return o == "-e" || cluster_has(o, "e", "ls"); });
  if (name == "php") {
    // -B, -R and -E run code before, for and after each input line, as -r
    // runs it once.
    return any_option([](const std::string& o) { return o == "-r" || cluster_has(o, "rRBE", "cdzfFt"); });
  }
  if (name == "pwsh" || name == "powershell") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      const std::string l = ascii_lower(a);
      if (l == "-encodedcommand" || l == "-enc" || l == "-ec" || l == "-e") return true;
      // PowerShell takes any unambiguous beginning of a parameter name.
      return l.size() >= 3 && l.starts_with("-en") && std::string_view("-encodedcommand").starts_with(l);
    });
  }
  return false;
}

// Where a shell's command string begins in the segment: after the option
// that announces it and the blank behind it. `chunks` are the segment's
// white-space-separated chunks, as views into it.
std::optional<std::size_t> command_string_start(std::string_view name, std::string_view segment,
                                                std::span<const std::string_view> chunks, std::size_t command) {
  const std::string lowered = ascii_lower(segment);
  for (std::string_view needle : {" -c ", " -command ", " /c "}) {
    if (std::size_t at = lowered.find(needle); at != std::string::npos) return at + needle.size();
  }
  // Spellings that say the same: the option in quotes, a cluster of sh
  // options that holds c (bash -lc), cmd's /k and /r, and PowerShell's
  // shortened -Command.
  for (std::size_t i = command + 1; i < chunks.size(); ++i) {
    const std::string w = ascii_lower(text::strip_quotes(chunks[i]));
    bool announces = w == "-c" || w == "-command" || w == "/c";
    if (name == "cmd") {
      announces = announces || w == "/k" || w == "/r";
    } else if (name == "powershell" || name == "pwsh") {
      announces = announces || (w.size() >= 3 && std::string_view("-command").starts_with(w));
    } else {
      announces = announces || cluster_has(text::strip_quotes(chunks[i]), "c", "oO");
    }
    if (announces) {
      std::size_t at = static_cast<std::size_t>(chunks[i].data() - segment.data()) + chunks[i].size();
      if (at < segment.size()) at += std::max<std::size_t>(text::white_space_at(segment, at), 1);
      return std::min(at, segment.size());
    }
    if (!w.starts_with('-') && !w.starts_with('/')) break;
  }
  return std::nullopt;
}

// `env -S "..."` splits its argument into a command line of its own, which
// the words here cannot follow.
bool env_splits_a_string(std::span<const std::string> words, std::size_t command) {
  for (std::size_t i = 0; i < command && i < words.size(); ++i) {
    if (command_name(words[i]) != "env") continue;
    for (std::size_t j = i + 1; j < command && j < words.size(); ++j) {
      const std::string& w = words[j];
      if (!w.starts_with('-')) break;
      if (w.starts_with("-S") || w.starts_with("--split-string")) return true;
    }
  }
  return false;
}

}  // namespace shell_parts

}  // namespace korva
