// One simple command read for what it does: where its command stands, the
// command lines it keeps or hides, the options and verbs-table rows that
// name its action, and the nested lines it runs.

#include "core/action/char_set.hpp"
#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/braces.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/shell/text_programs.hpp"
#include "core/action/shell/verbs.hpp"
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

// Adds what a nested command line was found to do to the verdict of the
// line around it; gives the nested action for the caller to weigh.
ActionKind merge_nested(std::string_view text, ShellVerdict nested, ShellVerdict& verdict) {
  verdict.nested_commands.emplace_back(text);
  verdict.nested_commands.insert(verdict.nested_commands.end(), std::make_move_iterator(nested.nested_commands.begin()),
                                 std::make_move_iterator(nested.nested_commands.end()));
  verdict.unreadable = verdict.unreadable || nested.unreadable;
  verdict.irreversible = verdict.irreversible || nested.irreversible;
  verdict.persistence = verdict.persistence || nested.persistence;
  verdict.own_controls = verdict.own_controls || nested.own_controls;
  verdict.serves_working_folder = verdict.serves_working_folder || nested.serves_working_folder;
  verdict.targets.insert(verdict.targets.end(), std::make_move_iterator(nested.targets.begin()),
                         std::make_move_iterator(nested.targets.end()));
  if (!verdict.destination) verdict.destination = std::move(nested.destination);
  return nested.action;
}

ActionKind stronger(ActionKind a, ActionKind b) { return action_strength(b) > action_strength(a) ? b : a; }

}  // namespace shell_parts

namespace {

bool is_text_program(std::string_view name) {
  return in_list(name, {"awk", "gawk", "mawk", "nawk", "original-awk", "sed", "gsed"});
}

}  // namespace

namespace shell_parts {

// Whether the simple command is awk or sed, whose quoted program is read
// whole wherever separators stand inside it.
bool runs_text_program(std::string_view segment) {
  std::vector<std::string> words;
  for (std::string_view chunk : shell_chunks(segment)) words.push_back(chunk_word(chunk));
  const CommandPosition position = find_command(words);
  if (position.unreadable || position.reparsed || position.index >= words.size()) return false;
  return is_text_program(command_name(words[position.index]));
}

}  // namespace shell_parts

namespace {

// What awk or sed does with its program; none for other commands. A
// program word cut at a separator inside its quotes is read whole from the
// rest of the line.
std::optional<ActionKind> text_program_action(std::string_view name, std::string_view segment,
                                              std::span<const std::string_view> chunks,
                                              std::span<const std::string> words, std::size_t ci,
                                              std::string_view rest_of_line, ShellVerdict& verdict) {
  if (!is_text_program(name)) return std::nullopt;
  std::vector<std::string> whole_words;
  std::span<const std::string> program_words = words;
  std::span<const std::string_view> raw = chunks;
  std::vector<std::string_view> whole;
  if (!chunks.empty() && quote_left_open(chunks.back())) {
    whole = shell_chunks(rest_of_line);
    if (whole.size() < chunks.size() || quote_left_open(whole[chunks.size() - 1])) {
      verdict.unreadable = true;
      return ActionKind::Write;
    }
    whole_words.assign(words.begin(), words.end());
    whole_words.back() = unquote_word(text::strip_quotes(whole[chunks.size() - 1]));
    program_words = whole_words;
    raw = std::span<const std::string_view>(whole).first(chunks.size());
  }
  const std::optional<ProgramVerdict> program = read_text_program(program_words, ci, name);
  if (!program) return std::nullopt;
  bool unreadable = program->unreadable;
  for (std::size_t at : program->program_words) {
    if (at < raw.size() && expands_outside_single_quotes(raw[at])) unreadable = true;
  }
  if (unreadable) {
    verdict.unreadable = true;
    return ActionKind::Write;
  }
  for (const std::string& file : program->read_files) {
    if (is_secret_file(file)) return ActionKind::Secret;
  }
  if (program->in_place || !program->written_files.empty()) return ActionKind::Write;
  // Printing what it reads; a redirection of the shell still writes.
  return redirects_outside_quotes(segment) ? ActionKind::Write : ActionKind::Read;
}

ActionKind classify_segment_words(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                                  ShellVerdict& verdict, bool braces_expanded);

// One simple command. A word that ends a case arm's pattern, as in
// "x) rm -rf ~" or "(a)rm x", may equally close a sub-shell, as in
// "(cd x; ls)": both readings count, and the stronger wins.
ActionKind read_case_arm(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                         ShellVerdict& verdict, bool braces_expanded);

// Where a redirection glued to the command word begins, as in
// "bash<x.sh" or "python3<<<code" (bash reads '<' and '>' as operators),
// or with `dollar_quote` where a $'...' or $"..." string begins in it.
std::optional<std::size_t> mark_in_command_word(std::string_view segment, bool dollar_quote = false) {
  const std::vector<std::string_view> chunks = shell_chunks(segment);
  std::vector<std::string> words;
  words.reserve(chunks.size());
  for (std::string_view chunk : chunks) words.push_back(chunk_word(chunk));
  const std::size_t ci = find_command(words).index;
  if (ci >= chunks.size()) return std::nullopt;
  const std::string_view word = chunks[ci];
  if (dollar_quote) {
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      if (word[i] == '$' && (word[i + 1] == '\'' || word[i + 1] == '"')) {
        return static_cast<std::size_t>(word.data() - segment.data()) + i;
      }
    }
    return std::nullopt;
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`') return std::nullopt;
    if (c == '<' || c == '>') return static_cast<std::size_t>(word.data() - segment.data()) + i;
  }
  return std::nullopt;
}

}  // namespace

namespace shell_parts {

ActionKind classify_segment(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                            ShellVerdict& verdict, bool braces_expanded) {
  ActionKind action = classify_segment_words(segment, rest_of_line, depth, verdict, braces_expanded);
  bool odd_escape = false;
  if (const std::optional<std::string> decoded = decode_dollar_quotes(segment, odd_escape)) {
    if (odd_escape) verdict.unreadable = true;
    // A command word built this way is unreadable already; the decoded
    // reading is for the arguments.
    const std::optional<std::size_t> word_end = mark_in_command_word(segment, true);
    if (!word_end) {
      verdict.nested_commands.push_back(*decoded);
      action = stronger(action, classify_segment_words(*decoded, *decoded, depth, verdict, braces_expanded));
    }
  }
  if (has_any(segment, "<>")) {
    if (const std::optional<std::size_t> at = mark_in_command_word(segment)) {
      std::string apart(segment.substr(0, *at));
      apart += ' ';
      apart += segment.substr(*at);
      verdict.nested_commands.push_back(apart);
      action = stronger(action, classify_segment_words(apart, apart, depth, verdict, braces_expanded));
    }
  }
  if (!has_any(segment, "()")) return action;
  if (const std::string_view bare = without_brackets(segment); !bare.empty() && bare.size() < segment.size()) {
    // The caller looks at what the bare command writes and removes.
    verdict.nested_commands.emplace_back(bare);
    const std::size_t at = static_cast<std::size_t>(bare.data() - segment.data());
    action = stronger(action, classify_segment_words(bare, rest_of_line.substr(std::min(at, rest_of_line.size())),
                                                     depth, verdict, braces_expanded));
  }
  if (segment.find(')') == std::string_view::npos) return action;
  return stronger(action, read_case_arm(segment, rest_of_line, depth, verdict, braces_expanded));
}

}  // namespace shell_parts

namespace {

// A case arm's command after its pattern, as in "x) rm -rf ~" or "(a)rm x".
ActionKind read_case_arm(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                         ShellVerdict& verdict, bool braces_expanded) {
  const ActionKind action = ActionKind::Read;
  const std::vector<std::string_view> chunks = shell_chunks(segment);
  std::vector<std::string> words;
  words.reserve(chunks.size());
  for (std::string_view chunk : chunks) words.push_back(chunk_word(chunk));
  const std::size_t ci = find_command(words).index;
  if (ci >= chunks.size()) return action;
  const std::optional<std::size_t> end = pattern_end(chunks[ci]);
  if (!end) return action;
  const std::size_t from = static_cast<std::size_t>(chunks[ci].data() - segment.data()) + *end;
  const std::string_view arm = trim_white_space(segment.substr(from));
  if (arm.empty()) return action;
  // One pattern ends an arm: a second ')' in the command word after it is
  // a syntax error to bash, so the arm is read once, as a plain command.
  // The caller looks at what the arm writes and removes as it does for the
  // line itself; the line's substitutions and secrets are read whole by
  // the caller.
  verdict.nested_commands.emplace_back(arm);
  const std::size_t arm_at = static_cast<std::size_t>(arm.data() - segment.data());
  return stronger(action, classify_segment_words(arm, rest_of_line.substr(std::min(arm_at, rest_of_line.size())),
                                                 depth, verdict, braces_expanded));
}

// One simple command's words as the classifier reads them: the chunks as
// written and the words they make once quotes and escapes are read, and
// where the command among them is.
struct SegmentWords {
  std::string_view segment;
  std::string_view rest_of_line;
  unsigned depth = 0;
  std::vector<std::string_view> chunks;
  std::vector<std::string> words;
  std::size_t n = 0;
  CommandPosition position;
  std::size_t ci = 0;

  // A word as written without its outer quotes.
  std::string_view raw(std::size_t i) const { return text::strip_quotes(chunks[i]); }
};

ActionKind unreadable_write(ShellVerdict& verdict) {
  verdict.unreadable = true;
  return ActionKind::Write;
}

// Everything decided before the command's name is read: words that cannot
// be read with certainty, brace expansion, a function's body, a lookup, a
// line of variables only, a wrapper that hands its words to a shell again.
// A value means the segment is decided.
std::optional<ActionKind> classify_command_position(const SegmentWords& s, ShellVerdict& verdict,
                                                    bool braces_expanded) {
  const std::vector<std::string_view>& chunks = s.chunks;
  const std::vector<std::string>& words = s.words;
  const std::size_t n = s.n;
  const std::size_t ci = s.ci;
  const std::string_view segment = s.segment;
  if (s.position.unreadable || env_splits_a_string(words, ci)) verdict.unreadable = true;
  if (ci < n && command_word_reads_two_ways(chunks[ci])) verdict.unreadable = true;
  // Braces expand into several words before the command runs: a command
  // word (or a wrapper's) built that way cannot be read, and the other
  // words are read as the shell makes them.
  if (!braces_expanded && segment.find('{') != std::string_view::npos) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!has_brace_expansion(chunks[i])) continue;
      any = true;
      if (i <= ci) verdict.unreadable = true;
    }
    if (any) {
      const std::optional<std::string> expanded = expand_braces_in_line(segment);
      if (!expanded) {
        verdict.unreadable = true;
        return ActionKind::Write;
      }
      return classify_segment(*expanded, *expanded, s.depth, verdict, true);
    }
  }
  // A function's body is a command line like any other; it runs whenever
  // the name is called, and the name may be a command's.
  if (const std::optional<std::size_t> body = function_body_start(segment, chunks, words, ci)) {
    // A function that calls itself runs without a bound (":(){ :|:& };:"):
    // what it comes to cannot be read.
    const std::string_view name_chunk = words[ci] == "function" && ci + 1 < n ? chunks[ci + 1] : chunks[ci];
    const std::string_view function_name =
        name_chunk.substr(0, std::min(name_chunk.size(), find_any(name_chunk, "(){}<>;&|'\"`$=\\")));
    if (!function_name.empty() && *body <= s.rest_of_line.size()) {
      // The body's commands, up to the brace or bracket that closes it.
      const std::string_view opened = trim_white_space(segment.substr(0, *body));
      const bool bracket = opened.ends_with('(') && !opened.ends_with("()");
      for (std::string_view piece : simple_command_views(s.rest_of_line.substr(*body))) {
        const std::string_view trimmed = trim_white_space(piece);
        if (trimmed.starts_with('}') || trimmed.starts_with(')')) break;
        const std::vector<std::string> inner = shell_words(without_brackets(piece));
        const std::size_t at = command_index(inner);
        if (at < inner.size() && inner[at] == function_name) {
          verdict.unreadable = true;
          break;
        }
        if (bracket && trimmed.ends_with(')')) break;
      }
    }
    if (*body >= segment.size()) return ActionKind::Read;
    // The caller judges what the body writes and removes as it does for
    // the line itself.
    verdict.nested_commands.emplace_back(segment.substr(*body));
    return classify_segment(segment.substr(*body), s.rest_of_line.substr(*body), s.depth, verdict, braces_expanded);
  }
  if (s.position.lookup) return ActionKind::Read;
  // Redirections after the wrappers ("env > env.txt") are no command: the
  // wrappers run none, and what they print goes to the file.
  const auto redirection_first = [&] {
    const char c = words[ci].empty() ? '\0' : words[ci].front();
    return c == '<' || c == '>' || c == '&' || (c >= '0' && c <= '9');
  };
  if (ci >= n || (redirection_first() && only_redirections(std::span<const std::string>(words).subspan(ci)))) {
    // Variables set for the commands that follow.
    if (sets_program_variable(words, ci)) verdict.unreadable = true;
    if (n == 0) return ActionKind::Write;
    // An `env` with no command (bare, or with options and settings only)
    // prints the environment.
    bool env = false;
    for (const std::string& w : std::span<const std::string>(words).first(std::min(ci, n))) {
      // env -S splits a string into a command: not a listing.
      if (w.starts_with("-S") || w.starts_with("--split-string") || w.starts_with("-vS")) return ActionKind::Write;
      env = env || command_name(w) == "env";
    }
    return env ? ActionKind::Secret : ActionKind::Write;
  }
  if (s.position.reparsed) {
    // The wrapper joins its words into one line for a shell, which reads
    // that line again: a single word is a command line of its own, and
    // quotes or expansions in several words cannot be followed. GNU
    // parallel's arguments begin at ":::".
    std::size_t end = ci;
    while (end < n && !words[end].starts_with(":::")) ++end;
    if (ci + 1 == end) {
      if (s.depth > 1) {
        verdict.unreadable = true;
        return ActionKind::Write;
      }
      const std::string inner = command_string(chunks[ci], verdict);
      return merge_nested(inner, classify_shell_command(inner, s.depth + 1), verdict);
    }
    for (std::size_t i = ci; i < n; ++i) {
      if (has_any(chunks[i], "\"'`$\\")) verdict.unreadable = true;
    }
  }
  // A case arm's pattern may hold wildcards; the command after it is read
  // on its own.
  const auto arm_pattern = [&] {
    const std::optional<std::size_t> end = pattern_end(chunks[ci]);
    const std::size_t from = static_cast<std::size_t>(chunks[ci].data() - segment.data());
    return end && !trim_white_space(segment.substr(from + *end)).empty();
  };
  // "{}" in a command word is the file or input line that find, xargs
  // and parallel put there: the program is named by what they read.
  if (has_expansion(s.raw(ci))) {
    verdict.unreadable = true;
    return ActionKind::Write;
  }
  // The command as written is still read: a pattern may stand in a folder
  // part only, as in "/???/rm".
  if ((builds_command_name(chunks[ci]) && !arm_pattern()) || joins_command_word(segment, chunks, ci) ||
      contains(s.raw(ci), "{}")) {
    verdict.unreadable = true;
  }
  return std::nullopt;
}

// Commands that keep a command line of their own to run now or later: trap,
// script -c, mapfile -C and alias. A value means the segment is decided.
std::optional<ActionKind> classify_kept_command_lines(const SegmentWords& s, std::string_view name,
                                                      std::span<const std::string> args, ShellVerdict& verdict) {
  const std::vector<std::string_view>& chunks = s.chunks;
  const std::vector<std::string>& words = s.words;
  const std::size_t n = s.n;
  const std::size_t ci = s.ci;
  const unsigned depth = s.depth;
  // trap keeps its first argument as a command line the shell runs later.
  if (name == "trap" && !args.empty() && !args[0].starts_with('-') && !args[0].empty()) {
    if (depth > 1) return unreadable_write(verdict);
    const std::string inner = command_string(chunks[ci + 1], verdict);
    return std::max(merge_nested(inner, classify_shell_command(inner, depth + 1), verdict), ActionKind::Write,
                    [](ActionKind a, ActionKind b) { return action_strength(a) < action_strength(b); });
  }
  // script runs the command line given with -c in a shell of its own.
  if (name == "script") {
    for (std::size_t i = ci + 1; i < n; ++i) {
      std::string_view line;
      if ((words[i] == "-c" || words[i] == "--command") && i + 1 < n) {
        line = chunks[i + 1];
      } else if (words[i].starts_with("--command=")) {
        line = chunks[i].substr(chunks[i].find('=') + 1);
      } else if (words[i].size() > 1 && words[i][0] == '-' && words[i][1] != '-' && contains(words[i], "c")) {
        // -c inside a cluster of letters: where its value begins cannot
        // be told with certainty.
        verdict.unreadable = true;
        continue;
      } else {
        continue;
      }
      if (depth > 1) return unreadable_write(verdict);
      const std::string inner = command_string(line, verdict);
      return stronger(ActionKind::Write, merge_nested(inner, classify_shell_command(inner, depth + 1), verdict));
    }
  }
  // mapfile and readarray run the -C callback as a command line, with
  // arguments added, while they read.
  if (name == "mapfile" || name == "readarray") {
    for (std::size_t i = ci + 1; i < n; ++i) {
      std::string_view callback;
      if (words[i] == "-C" && i + 1 < n) {
        callback = chunks[i + 1];
      } else if (words[i].starts_with("-C") && words[i].size() > 2) {
        callback = chunks[i].substr(2);
      } else {
        continue;
      }
      verdict.unreadable = true;
      if (depth > 1) return ActionKind::Write;
      const std::string inner = command_string(callback, verdict);
      return stronger(ActionKind::Write, merge_nested(inner, classify_shell_command(inner, depth + 1), verdict));
    }
  }
  // alias keeps each value as a command line the shell runs in place of
  // the name later.
  if (name == "alias") {
    bool any = false;
    ActionKind strongest = ActionKind::Write;
    for (std::size_t i = ci + 1; i < n; ++i) {
      std::string_view chunk = chunks[i];
      if (i + 1 == n && quote_left_open(chunk)) {
        const std::vector<std::string_view> whole = shell_chunks(s.rest_of_line);
        if (i < whole.size()) chunk = whole[i];
      }
      const std::size_t eq = chunk.find('=');
      if (chunk.starts_with('-') || eq == std::string_view::npos || eq == 0) continue;
      any = true;
      if (depth > 1) return unreadable_write(verdict);
      const std::string inner = command_string(chunk.substr(eq + 1), verdict);
      strongest = stronger(strongest, merge_nested(inner, classify_shell_command(inner, depth + 1), verdict));
    }
    if (any) return strongest;
  }
  return std::nullopt;
}

// Commands whose program cannot be read from the line: awk and sed
// programs, sourced files, script blocks, builtins loaded from a library,
// interpreters fed by their input, commands kept by at. A value means the
// segment is decided.
std::optional<ActionKind> classify_hidden_programs(const SegmentWords& s, std::string_view name,
                                                   std::uint32_t traits, std::span<const std::string> args,
                                                   ShellVerdict& verdict) {
  const std::vector<std::string>& words = s.words;
  const std::size_t ci = s.ci;
  const std::string_view segment = s.segment;
  // awk and sed run programs of their own, which may run commands or
  // write files.
  if (std::optional<ActionKind> program =
          text_program_action(name, segment, s.chunks, words, ci, s.rest_of_line, verdict)) {
    return *program;
  }
  if (name == "source" || name == ".") {
    const bool no_parent = std::none_of(args.begin(), args.end(), [](const std::string& a) { return contains(a, ".."); });
    const bool harmless = (!args.empty() && args[0] == "activate" && args.size() < 3 && no_parent) ||
                          (args.size() == 1 && no_parent && activation_pattern().test(args[0]).value_or(false));
    if (!harmless) return unreadable_write(verdict);
    // Activating an environment sets variables for the commands after it
    // and changes no file: it reads.
    return ActionKind::Read;
  }
  if (name == "invoke-command" &&
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return text::starts_with_ci(a, "-script"); })) {
    return unreadable_write(verdict);
  }
  // enable -f loads a builtin from a shared library, and hash -p makes a
  // command name run the file given: what later runs under a name cannot
  // be read from the name.
  const auto has_option_letter = [&](char letter) {
    return std::any_of(args.begin(), args.end(), [letter](const std::string& a) {
      return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos;
    });
  };
  if ((name == "enable" && has_option_letter('f')) || (name == "hash" && has_option_letter('p'))) {
    return unreadable_write(verdict);
  }
  // An interpreter given no program by xargs or parallel runs the file
  // or code that their input names.
  if (s.position.input_words && (traits & kInterpreter) != 0 && reads_program_from_stdin(words, ci)) {
    return unreadable_write(verdict);
  }
  // at and batch keep commands, read from their input or a file, to run
  // later.
  if (name == "at" || name == "batch") {
    verdict.persistence = true;
    return unreadable_write(verdict);
  }
  // An interpreter that takes its program from its input, with the input
  // redirected (a here-document, a here-string or a file).
  if ((traits & kInterpreter) != 0 && segment.find('<') != std::string_view::npos &&
      program_from_redirected_input(words, ci, name)) {
    return unreadable_write(verdict);
  }
  if ((traits & kInterpreter) != 0) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "<" || (a.starts_with('<') && !a.starts_with("<<") && !a.starts_with("<("))) {
        const bool only_options =
            std::all_of(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i),
                        [](const std::string& b) { return b.starts_with('-'); });
        if (only_options) return unreadable_write(verdict);
        break;
      }
    }
  }
  return std::nullopt;
}

ActionKind classify_command_words(SegmentWords& s, ShellVerdict& verdict, bool braces_expanded);

// Whether the word names, from `at`, one of the schemes that carry a web
// client's input (telnet, smtp, mqtt ...) with its ':', in any case.
bool names_input_scheme(std::string_view word, std::size_t at) {
  static constexpr std::string_view kSchemes[] = {"telnet", "dict", "gopher", "gophers", "smtp", "smtps", "tftp", "mqtt",
                                                  "mqtts",  "ws",   "wss",    "ldap",    "ldaps", "rtsp",  "imap", "imaps",
                                                  "pop3",   "pop3s", "scp",   "sftp",    "smb",   "smbs"};
  // The longest scheme above has seven letters.
  char name[8];
  std::size_t n = 0;
  for (std::size_t i = at; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ':') {
      const std::string_view found(name, n);
      return std::find(std::begin(kSchemes), std::end(kSchemes), found) != std::end(kSchemes);
    }
    if (n == sizeof name || !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    name[n++] = c;
  }
  return false;
}

// What a web call carries beyond its options: a secret kept in a variable
// anywhere in its words; data from the machine in its address (a variable,
// a substitution, or the input lines xargs and parallel put there); its
// input, for clients that send what they are handed (httpie) and for
// schemes that carry the input (telnet, smtp, mqtt ...).
ActionKind web_call_action(std::string_view name, std::string_view segment, std::span<const std::string_view> chunks,
                           std::size_t ci, bool input_words) {
  if (mentions_secret_variable(segment)) return ActionKind::Secret;
  if (input_words) return ActionKind::Send;
  static constexpr std::string_view kOutputOptions[] = {"-o", "--output", "-c", "--cookie-jar", "-D", "--dump-header",
                                                        "--output-dir", "-O", "--output-document", "-P",
                                                        "--directory-prefix", "--stderr", "--trace", "--trace-ascii"};
  for (std::size_t i = ci + 1; i < chunks.size(); ++i) {
    const std::string_view raw = chunks[i];
    const std::string_view bare = text::strip_quotes(raw);
    if (std::find(std::begin(kOutputOptions), std::end(kOutputOptions), bare) != std::end(kOutputOptions)) {
      ++i;
      continue;
    }
    if (bare.starts_with('-')) continue;
    // A scheme at the start of the word, or right after a quote inside it.
    if (names_input_scheme(bare, 0)) return ActionKind::Send;
    for (std::size_t q = bare.find('\''); q != std::string_view::npos; q = bare.find('\'', q + 1)) {
      if (names_input_scheme(bare, q + 1)) return ActionKind::Send;
    }
    if (has_any(raw, "$`") || text::contains(raw, "{}")) return ActionKind::Send;
  }
  if (in_list(name, {"http", "https", "xh", "xhs"}) && input_is_fed(segment, chunks, ci)) return ActionKind::Send;
  return ActionKind::Read;
}

ActionKind classify_segment_words(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                                  ShellVerdict& verdict, bool braces_expanded) {
  SegmentWords s;
  s.segment = segment;
  s.rest_of_line = rest_of_line;
  s.depth = depth;
  // Quotes hold their blanks, so an assignment such as FOO="a b" stays one
  // word and does not hide the command behind it.
  s.chunks = shell_chunks(segment);
  // A word as written without its outer quotes; the same with its inner
  // quotes and escapes read.
  s.words.reserve(s.chunks.size());
  for (std::string_view chunk : s.chunks) s.words.push_back(chunk_word(chunk));
  s.n = s.words.size();
  s.position = find_command(s.words);
  s.ci = s.position.index;
  // What a wrapper runs from its options' command lines, and a command it
  // leaves running on its own, which cannot be followed.
  ActionKind lines = ActionKind::Read;
  if (s.position.detached) verdict.unreadable = true;
  for (const CommandPosition::CommandLine& line : s.position.command_lines) {
    if (line.word >= s.n) continue;
    if (depth > 1) {
      verdict.unreadable = true;
      continue;
    }
    std::string_view chunk = s.chunks[line.word];
    if (line.after_equals) chunk = chunk.substr(std::min(chunk.size(), chunk.find('=') + 1));
    const std::string inner = command_string(chunk, verdict);
    lines = stronger(lines, merge_nested(inner, classify_shell_command(inner, depth + 1), verdict));
  }
  const ActionKind action = classify_command_words(s, verdict, braces_expanded);
  return lines == ActionKind::Read ? action : stronger(stronger(action, lines), ActionKind::Write);
}

ActionKind classify_command_words(SegmentWords& s, ShellVerdict& verdict, bool braces_expanded) {
  const std::string_view segment = s.segment;
  const unsigned depth = s.depth;
  if (std::optional<ActionKind> decided = classify_command_position(s, verdict, braces_expanded)) return *decided;

  const std::vector<std::string_view>& chunks = s.chunks;
  const std::vector<std::string>& words = s.words;
  const std::size_t n = s.n;
  const std::size_t ci = s.ci;
  const std::string name_text = command_name(words[ci]);
  const std::string_view name = name_text;
  const std::uint32_t traits = name_traits(name);
  const std::span<const std::string> args = std::span<const std::string>(words).subspan(ci + 1);

  // Checked before anything below returns early (sed -i, a shell's -c).
  const bool only_reads = (traits & (kReader | kLister | kPrinter)) != 0 && !contains(segment, ">");
  if (drives_own_controls(name, words, ci, args, only_reads)) verdict.own_controls = true;
  if ((traits & kEvaluates) != 0) return unreadable_write(verdict);
  // An alias defined here stands, on every later line, for words the
  // command that uses it does not show; its value is still read below as
  // the command line it is.
  if (name == "alias" &&
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('=') != std::string::npos; })) {
    verdict.unreadable = true;
  }
  if (std::optional<ActionKind> kept = classify_kept_command_lines(s, name, args, verdict)) return *kept;
  if (std::optional<ActionKind> hidden = classify_hidden_programs(s, name, traits, args, verdict)) return *hidden;
  const bool is_git = name == "git";
  const std::size_t sub_index = is_git ? git_subcommand_index(words, ci) : ci + 1;
  if ((traits & kSubcommandTool) != 0 && sub_index < n && has_expansion(s.raw(sub_index))) {
    return unreadable_write(verdict);
  }
  if ((traits & kInterpreter) != 0 && runs_inline_code(name, args)) return unreadable_write(verdict);
  // A program named by an option or in the environment the command runs
  // with.
  const OptionVerdict options = read_command_options(words, ci, name, segment);
  if (options.unreadable) verdict.unreadable = true;

  if ((traits & kCommandShell) != 0) {
    if (auto start = command_string_start(name, segment, chunks, ci)) {
      if (depth <= 1) {
        // cmd and PowerShell take the rest of the line as the command.
        const bool whole_rest = in_list(name, {"cmd", "powershell", "pwsh"});
        const std::string inner = whole_rest ? std::string(text::strip_quotes(segment.substr(*start)))
                                             : command_string(segment.substr(*start), verdict);
        return merge_nested(inner, classify_shell_command(inner, depth + 1), verdict);
      }
      // Shells nested deeper than two levels are not opened; what they run
      // cannot be read here.
      verdict.unreadable = true;
    }
  }

  if (is_git) {
    for (std::size_t i = ci + 1; i < sub_index && i < n; ++i) {
      std::string value;
      if ((words[i] == "-c" || words[i] == "--config-env") && i + 1 < n) {
        value = lower_case(words[i + 1]);
      } else if (words[i].starts_with("--config-env=")) {
        value = lower_case(std::string_view(words[i]).substr(13));
      } else {
        continue;
      }
      if (contains_any(value, kGitCommandKeys)) verdict.unreadable = true;
    }
  }

  const std::span<const std::string> rest =
      std::span<const std::string>(words).subspan(std::min(is_git ? sub_index : ci + 1, n));
  const std::optional<ActionKind> hit = verbs_table_action(name, rest, verdict);
  ActionKind action = hit ? *hit : builtin_action(name, traits, segment, words, ci, args, verdict);
  if (const std::optional<ActionKind> table =
          program_table_action(name, segment, chunks, words, ci, s.position.input_words, verdict)) {
    // A network program's own reading takes the place of the ordinary
    // write that an unknown program is taken for.
    action = !hit && network_program(name, args) != nullptr ? *table : stronger(action, *table);
  }
  if ((traits & kWebClient) != 0) action = stronger(action, web_call_action(name, segment, chunks, ci, s.position.input_words));
  // A secret kept in a variable and handed to a program that carries data
  // to another host goes there.
  if ((traits & kNetwork) != 0 && has_any(segment, "$%") &&
      mentions_secret_variable(segment)) {
    action = ActionKind::Secret;
  }

  if (name == "find") action = stronger(action, find_exec_action(args, depth, hit.has_value(), verdict));
  // Options that send a body, a form or a file, a web call built by
  // running something, and files named by output options.
  if (options.sends) action = stronger(action, ActionKind::Send);
  // A web call that sends a key or credential file reaches for the secret.
  if ((traits & kWebClient) != 0 && sends_a_secret_file(name, args)) action = ActionKind::Secret;
  if (options.may_write && action_strength(action) < action_strength(ActionKind::Write) &&
      names_output_file(words, ci, name)) {
    action = ActionKind::Write;
  }
  return action;
}

}  // namespace

}  // namespace korva
