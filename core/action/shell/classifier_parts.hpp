#pragma once
// The pieces the shell-command classifier is built from, shared between its
// files and used nowhere else: classifier.cpp reads a whole line,
// segment.cpp one simple command, and the other files each answer one
// question about a command (quoting.cpp, interpreters.cpp, verb_match.cpp,
// secret_words.cpp, own_controls.cpp, runs_written.cpp). Callers outside
// the classifier use classifier.hpp. Each function is described where it
// is defined.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/shell/classifier.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/model/action_kind.hpp"

namespace korva::shell_parts {

inline bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

inline bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text::contains(s, p)) return true;
  }
  return false;
}

inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  return contains_any(s, std::span<const std::string_view>(parts.begin(), parts.size()));
}

// A search that runs out of its work bound counts as a match: every pattern
// here marks something dangerous, so no answer must not read as harmless.
inline bool matches(const Regex& re, std::string_view subject) { return re.test(subject).value_or(true); }

// ---- Command names (classifier.cpp) -----------------------------------------

// What the classifier knows of a command name, found with one look-up
// instead of a walk through each list of names.
enum NameTrait : std::uint32_t {
  kInterpreter = 1U << 0,     // shells and script interpreters (and any python*)
  kWebClient = 1U << 1,       // programs that make web requests
  kEvaluates = 1U << 2,       // runs its arguments as code
  kSubcommandTool = 1U << 3,  // a subcommand built by expansion cannot be read
  kCommandShell = 1U << 4,    // takes a command string (-c, /c, -Command)
  kRemover = 1U << 5,
  kPublisher = 1U << 6,  // publishes or pushes with a subcommand
  kNetwork = 1U << 7,    // sends by its nature
  kEnvironment = 1U << 8,
  kLister = 1U << 9,
  kPrinter = 1U << 10,
  kReader = 1U << 11,
};
std::uint32_t name_traits(std::string_view name);

// git configuration keys whose value git runs as a command (or that load
// more configuration, hooks or templates that may). Tested as substrings of
// the lower-cased key.
inline constexpr std::string_view kGitCommandKeys[] = {
    "sshcommand",  "hookspath",   "fsmonitor",     "editor",          "pager",        "askpass",
    "credential.helper", "gitproxy", "diff.external", "alias.",       "core.attributesfile", "include.path",
    "includeif",   "include.",    "helper",        "textconv",        ".command",     ".cmd",
    "driver",      "program",     "uploadpack",    "receivepack",     "packobjectshook", "difffilter",
    "browser",     "protocol.",   "filter.",       "templatedir",     ".update",      "smtpserver",
    "sendmailcmd", "proxycommand"};

// ---- One simple command (segment.cpp) ---------------------------------------

ActionKind merge_nested(std::string_view text, ShellVerdict nested, ShellVerdict& verdict);
ActionKind stronger(ActionKind a, ActionKind b);
bool runs_text_program(std::string_view segment);
// One simple command; `rest_of_line` runs from it to the end of the line.
ActionKind classify_segment(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                            ShellVerdict& verdict, bool braces_expanded = false);

// ---- Quotes, brackets and escapes (quoting.cpp) -----------------------------

std::string command_string(std::string_view rest, ShellVerdict& verdict);
bool quote_left_open(std::string_view chunk);
bool expands_outside_single_quotes(std::string_view chunk);
bool redirects_outside_quotes(std::string_view segment);
std::optional<std::size_t> function_body_start(std::string_view segment, std::span<const std::string_view> chunks,
                                               std::span<const std::string> words, std::size_t ci);
std::optional<std::size_t> pattern_end(std::string_view chunk);
bool builds_command_name(std::string_view chunk);
bool joins_command_word(std::string_view segment, std::span<const std::string_view> chunks, std::size_t ci);
std::string_view without_brackets(std::string_view segment);
std::optional<std::string> decode_dollar_quotes(std::string_view s, bool& unreadable);
bool command_word_reads_two_ways(std::string_view chunk);

// ---- Code handed to interpreters (interpreters.cpp) -------------------------

const Regex& activation_pattern();
bool reads_program_from_stdin(std::span<const std::string> words, std::size_t command);
bool program_from_redirected_input(std::span<const std::string> words, std::size_t command, std::string_view name);
// Whether every word is a redirection ("> out", "2>/dev/null", "&>log") or
// the target that follows one: words that leave a command's arguments as
// they are.
bool only_redirections(std::span<const std::string> words);
// The words that are neither a redirection nor its target.
std::vector<std::string> without_redirections(std::span<const std::string> words);
bool closer_feeds_input(std::string_view rest);
std::optional<std::size_t> pipe_into_compound(std::string_view t);
bool pipes_into_interpreter(std::string_view t);
bool runs_inline_code(std::string_view name, std::span<const std::string> args);
std::optional<std::size_t> command_string_start(std::string_view name, std::string_view segment,
                                                std::span<const std::string_view> chunks, std::size_t command);
bool env_splits_a_string(std::span<const std::string> words, std::size_t command);

// ---- The verbs table and common tools (verb_match.cpp) ----------------------

std::optional<ActionKind> verbs_table_action(std::string_view name, std::span<const std::string> rest,
                                             ShellVerdict& verdict);
ActionKind builtin_action(std::string_view name, std::uint32_t traits, std::string_view segment,
                          std::span<const std::string> words, std::size_t ci, std::span<const std::string> args,
                          ShellVerdict& verdict);

// ---- Secrets in a command's text (secret_words.cpp) -------------------------

const Regex& secret_variable_pattern();
const Regex& secret_token_pattern();
bool may_hold_secret_token(std::string_view command);
const Regex& proc_secret_pattern();
// Whether the text prints the whole environment.
bool dumps_environment(std::string_view command);
bool mentions_proc(std::string_view command);
bool names_a_secret_file(std::string_view command);
bool sends_a_secret_file(std::string_view name, std::span<const std::string> args);

// ---- This system's own controls (own_controls.cpp) --------------------------

bool drives_own_controls(std::string_view name, std::span<const std::string> words, std::size_t ci,
                         std::span<const std::string> args, bool only_reads);

// ---- The programs table (programs.cpp) --------------------------------------

// The whole line being read, for the readers of its simple commands that
// look at what a program is handed through a pipe or a here-document; set
// for the time of one reading.
class CurrentLine {
 public:
  explicit CurrentLine(std::string_view line);
  ~CurrentLine();
  CurrentLine(const CurrentLine&) = delete;
  CurrentLine& operator=(const CurrentLine&) = delete;

 private:
  std::string_view saved_;
};
std::string_view current_line();
bool names_secret_variable_name(std::string_view name);
bool mentions_secret_variable(std::string_view text);
bool input_is_fed(std::string_view segment, std::span<const std::string_view> chunks, std::size_t ci);
std::optional<ActionKind> program_table_action(std::string_view name, std::string_view segment,
                                               std::span<const std::string_view> chunks,
                                               std::span<const std::string> words, std::size_t ci,
                                               bool input_words, ShellVerdict& verdict);

// ---- Files the line writes and then runs (runs_written.cpp) -----------------

bool runs_a_file_the_line_writes(std::string_view text, const CommandWrites* known = nullptr);

}  // namespace korva::shell_parts
