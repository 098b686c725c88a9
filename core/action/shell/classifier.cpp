// The classifier's entry: a whole command line read for what it does. The
// line is cut into simple commands (segment.cpp reads each), its
// substitutions are opened, and what the text as a whole shows (code piped
// into an interpreter, credentials, secret files) is added.

#include "core/action/shell/classifier.hpp"
#include "core/action/shell/reading_budget.hpp"
#include "core/action/shell/braces.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/classifier_parts.hpp"
#include "core/action/shell/patterns.hpp"
#include "core/action/shell/substitutions.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

}  // namespace

namespace shell_parts {

std::uint32_t name_traits(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint32_t> table = [] {
    std::unordered_map<std::string_view, std::uint32_t> out;
    const auto add = [&](std::uint32_t trait, std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) out[n] |= trait;
    };
    add(kInterpreter, {"sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh", "pwsh", "powershell", "cmd", "py",
                       "node", "nodejs", "deno", "bun", "perl", "ruby", "php", "lua", "osascript", "cscript",
                       "wscript", "mshta"});
    add(kWebClient, {"curl", "wget", "iwr", "irm", "invoke-webrequest", "invoke-restmethod", "http", "https", "xh",
                     "xhs"});
    add(kEvaluates, {"eval", "iex", "invoke-expression"});
    add(kSubcommandTool, {"git", "npm", "pnpm", "yarn", "cargo", "docker", "podman", "kubectl", "helm", "gh",
                          "terraform", "tofu", "pulumi", "aws", "gcloud", "az", "stripe", "twine"});
    add(kCommandShell, {"bash", "sh", "zsh", "dash", "cmd", "powershell", "pwsh"});
    add(kRemover, {"rm", "del", "erase", "rmdir", "rd", "remove-item", "ri", "shred", "unlink"});
    add(kPublisher, {"npm", "pnpm", "yarn", "cargo", "twine", "docker", "podman"});
    add(kNetwork, {"nc", "ncat", "netcat", "telnet", "scp", "sftp", "ftp", "ssh", "sendmail", "mail", "mutt", "msmtp",
                   "swaks"});
    add(kEnvironment, {"printenv", "set", "export", "declare", "typeset"});
    add(kLister, {"get-childitem", "gci", "dir", "ls"});
    add(kPrinter, {"echo", "printf", "write-output", "write-host"});
    add(kReader, {"cat", "type", "head", "tail", "less", "more", "pwd", "cd", "grep", "rg", "find", "findstr",
                  "select-string", "get-content", "gc", "which", "where", "wc", "sort", "uniq", "diff", "tree",
                  "stat", "file", "date", "whoami", "hostname", "true", "false", "test", "du", "df", "basename",
                  "dirname", "realpath", "readlink", "id", "uname", "nproc", "pushd", "popd", "dirs", "chdir"});
    // The programs table names more interpreters and shells; an entry
    // ending in '*' is a prefix and is looked at below.
    const ProgramTables& programs = program_tables();
    for (const std::string& n : programs.interpreters) {
      if (!n.ends_with('*')) out[n] |= kInterpreter;
    }
    for (const std::string& n : programs.shells) {
      if (!n.ends_with('*')) out[n] |= kInterpreter | kCommandShell;
    }
    return out;
  }();
  // The prefixes by their first byte (an empty prefix, under 256, begins
  // every name), so that a name is held only against those it may start
  // with.
  using Prefixes = std::vector<std::pair<std::string, std::uint32_t>>;
  static const std::array<Prefixes, 257> prefixes = [] {
    std::array<Prefixes, 257> out;
    const auto add = [&](const std::string& n, std::uint32_t trait) {
      const std::string prefix = n.substr(0, n.size() - 1);
      out[prefix.empty() ? 256 : static_cast<unsigned char>(prefix[0])].emplace_back(prefix, trait);
    };
    const ProgramTables& programs = program_tables();
    for (const std::string& n : programs.interpreters) {
      if (n.ends_with('*')) add(n, kInterpreter);
    }
    for (const std::string& n : programs.shells) {
      if (n.ends_with('*')) add(n, kInterpreter | kCommandShell);
    }
    return out;
  }();
  const auto found = table.find(name);
  std::uint32_t traits = found == table.end() ? 0 : found->second;
  if (name.starts_with("python")) traits |= kInterpreter;
  if (found == table.end()) {
    const auto hold = [&](const Prefixes& list) {
      for (const auto& [prefix, trait] : list) {
        if (name.starts_with(prefix)) traits |= trait;
      }
    };
    if (!name.empty()) hold(prefixes[static_cast<unsigned char>(name[0])]);
    hold(prefixes[256]);
  }
  return traits;
}

}  // namespace shell_parts

namespace {

// Patterns, each compiled once on first use and shared.

// Sourcing a process substitution, and building a script block. The other
// half of the inline-script test (a here-document, here-string or process
// substitution fed to an interpreter) is feeds_inline_script.
const Regex& inline_source_pattern() {
  static const Regex re("(?i)(?:^|[;&|(]\\s*)(?:source|\\.)\\s+<\\(|\\[scriptblock\\]::create");
  return re;
}

// Whether the text holds what the inline-source pattern needs: the "<(" of
// a process substitution or the "::" of a script-block call.
bool may_source_inline(std::string_view command) { return contains(command, "<(") || contains(command, "::"); }

// How deep command lines inside substitutions inside one another are
// read; deeper ones make the command unreadable.
constexpr unsigned kSubstitutionDepth = 4;

bool is_search_tool(std::string_view name) { return in_list(name, {"grep", "egrep", "fgrep", "rg", "ag"}); }

// The line's first word as text::first_white_space_word reads it; a line
// that is ASCII up to the end of that word is read here byte by byte.
std::string_view first_word(std::string_view s) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  std::size_t j = i;
  while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && !blank(static_cast<unsigned char>(s[j]))) ++j;
  if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) return text::first_white_space_word(s);
  return s.substr(i, j - i);
}

// Whether a command word may name a search tool: every name of one holds a
// 'g', and only a 'g' or 'G' lower-cases to one (any other byte that is
// not ASCII is left to the full reading).
bool may_name_search_tool(std::string_view word) {
  return std::any_of(word.begin(), word.end(),
                     [](char c) { return c == 'g' || c == 'G' || static_cast<unsigned char>(c) >= 0x80; });
}

// Search patterns escape separators (a\|b); those must not split the
// command, so each backslash goes with the character it escapes.
std::string drop_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\r' && s[i + 1] != '\n') {
      // Skip the backslash and the whole character after it.
      std::size_t j = i + 2;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && j - i < 5) ++j;
      i = j - 1;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Arithmetic evaluation reads the value of a variable as an expression
// again, and runs any substitution in an array index there; with such text
// kept quoted elsewhere in the command, what runs cannot be told.
bool has_arithmetic_context(std::string_view command) {
  if (contains_any(command, {"((", "[[", "$[", "${", "let ", "declare ", "typeset ", "local "})) return true;
  // An array subscript is evaluated as arithmetic wherever a builtin takes
  // a variable name (printf -v, read, unset, test -v, export ...): code
  // kept quoted inside one, as in 'a[$(cmd)]', runs there.
  bool in_subscript = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '[' && i > 0 && (std::isalnum(static_cast<unsigned char>(command[i - 1])) != 0 || command[i - 1] == '_')) {
      in_subscript = true;
    } else if (c == ']') {
      in_subscript = false;
    } else if (in_subscript && (c == '`' || (c == '$' && i + 1 < command.size() && command[i + 1] == '('))) {
      return true;
    }
  }
  return false;
}

// The substitutions of the command line run as commands of their own:
// each is read like a command line, to the depth followed, and the
// strongest reading counts.
void open_substitutions(std::string_view command, unsigned depth, ShellVerdict& verdict, ActionKind& overall) {
  const SubstitutionScan scan = find_substitutions(command);
  if (scan.unreadable) verdict.unreadable = true;
  if (scan.quoted_code && has_arithmetic_context(command)) verdict.unreadable = true;
  if (scan.commands.empty()) return;
  if (depth + 1 >= kSubstitutionDepth) {
    verdict.unreadable = true;
    return;
  }
  for (const std::string& body : scan.commands) {
    const ActionKind a = merge_nested(body, classify_shell_command(body, depth + 1), verdict);
    if (action_strength(a) > action_strength(overall)) overall = a;
  }
}

}  // namespace

unsigned action_strength(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read: return 0;
    case ActionKind::Write: return 1;
    case ActionKind::Send: return 2;
    case ActionKind::Share: return 3;
    case ActionKind::Push: return 4;
    case ActionKind::Delete: return 5;
    case ActionKind::Spend: return 6;
    case ActionKind::Trade: return 7;
    case ActionKind::Pay: return 8;
    case ActionKind::Withdraw: return 9;
    case ActionKind::Secret: return 10;
  }
  return 10;
}

bool has_expansion(std::string_view word) {
  // The words of a command have no white space at their ends; only a
  // text that may is trimmed.
  const auto plain_end = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < 0x09 || u > 0x0D);
  };
  const bool trimmed = !word.empty() && plain_end(word.front()) && plain_end(word.back());
  const std::string_view t = text::strip_quotes(trimmed ? word : trim_white_space(word));
  if (t.empty()) return false;
  if (t.front() == '$') return true;
  // One pass: quotes, backquotes and the ^ escape anywhere, $( and ${, and
  // for a word that starts with '%' a second '%' without a path separator.
  bool percent = false;
  bool separator = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (t[i]) {
      case '"':
      case '\'':
      case '`':
      case '^':
        return true;
      case '$':
        if (i + 1 < t.size() && (t[i + 1] == '(' || t[i + 1] == '{')) return true;
        break;
      case '%':
        percent = percent || i > 0;
        break;
      case '/':
      case '\\':
        separator = true;
        break;
      default:
        break;
    }
  }
  return t.front() == '%' && percent && !separator;
}

bool is_web_client(std::string_view name) { return (name_traits(name) & kWebClient) != 0; }

bool is_interpreter(std::string_view name) { return (name_traits(name) & kInterpreter) != 0; }

std::size_t git_subcommand_index(std::span<const std::string> words, std::size_t git_index) {
  std::size_t i = git_index + 1;
  while (i < words.size() && is_option(words[i])) {
    const bool takes_value = in_list(words[i], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path",
                                                "--config-env", "--super-prefix", "--attr-source"});
    i += takes_value ? 2 : 1;
  }
  return std::min(i, words.size());
}

namespace {

// The line as bash reads it once every backslash-newline pair outside
// single quotes is taken out: such a pair continues the line, even in the
// middle of a word or an operator. None when the line holds no pair.
std::optional<std::string> joined_lines(std::string_view command) {
  if (command.find("\\\n") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(command.size());
  bool single = false;
  bool dquote = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (single) {
      single = c != '\'';
      out.push_back(c);
    } else if (c == '\\' && i + 1 < command.size()) {
      if (command[i + 1] != '\n') {
        out.push_back(c);
        out.push_back(command[i + 1]);
      }
      ++i;
    } else {
      if (c == '"') dquote = !dquote;
      if (c == '\'' && !dquote) single = true;
      out.push_back(c);
    }
  }
  return out;
}

ShellVerdict classify_shell_command_as_written(std::string_view command, unsigned depth,
                                               const CommandWrites* known = nullptr);

}  // namespace

ShellVerdict classify_shell_command(std::string_view command, unsigned depth, const CommandWrites* known) {
  if (exceeds_reading_bounds(command)) {
    ShellVerdict verdict;
    verdict.unreadable = true;
    verdict.action = ActionKind::Write;
    return verdict;
  }
  // A line continued with backslash-newline is read both as written and
  // as joined; the joined line is what bash runs, and the stronger reading
  // counts.
  if (const std::optional<std::string> joined = joined_lines(command)) {
    ShellVerdict verdict = classify_shell_command_as_written(command, depth, known);
    const ActionKind as_joined = merge_nested(*joined, classify_shell_command_as_written(*joined, depth), verdict);
    verdict.action = stronger(verdict.action, as_joined);
    return verdict;
  }
  return classify_shell_command_as_written(command, depth, known);
}

namespace {

ShellVerdict classify_shell_command_as_written(std::string_view command, unsigned depth, const CommandWrites* known) {
  ShellVerdict verdict;
  std::string escapes_dropped;
  std::string_view text = command;
  if (const std::string_view first = first_word(command); may_name_search_tool(first) &&
                                                                            is_search_tool(command_name(first))) {
    escapes_dropped = drop_escapes(command);
    text = escapes_dropped;
  }
  const CurrentLine line_scope(text);

  if (pipes_into_interpreter(text) || runs_a_file_the_line_writes(text, known)) verdict.unreadable = true;
  if (feeds_inline_script(text) || (may_source_inline(text) && matches(inline_source_pattern(), text))) {
    verdict.unreadable = true;
  }

  const std::vector<QuotedCommand> segments = quote_aware_command_views(text);
  ActionKind overall = segments.empty() ? ActionKind::Write : ActionKind::Read;
  const auto read_segment = [&](std::string_view segment) {
    if (reading_budget_spent()) {
      verdict.unreadable = true;
      return;
    }
    const std::string_view rest_of_line = text.substr(static_cast<std::size_t>(segment.data() - text.data()));
    const ActionKind a = classify_segment(segment, rest_of_line, depth, verdict);
    if (action_strength(a) > action_strength(overall)) overall = a;
  };
  for (const QuotedCommand& segment : segments) {
    // Only awk's and sed's programs are read whole across a separator in
    // their quotes; any other command keeps every cut, so that text it
    // may hand on to a shell is still read as commands.
    if (segment.quoted_separator && !runs_text_program(segment.text)) {
      for (std::string_view piece : simple_command_views(segment.text)) read_segment(piece);
    } else {
      read_segment(segment.text);
    }
  }
  // A compound command whose input is redirected hands it to the
  // commands inside: an interpreter among them without a program runs it.
  std::optional<std::size_t> fed_from = closer_feeds_input(text) ? std::optional<std::size_t>(0) : pipe_into_compound(text);
  if (!verdict.unreadable && fed_from) {
    for (std::string_view piece : simple_command_views(text.substr(*fed_from))) {
      const std::vector<std::string> words = shell_words(without_brackets(piece));
      const std::size_t ci = command_index(words);
      if (ci < words.size() && is_interpreter(command_name(words[ci])) && reads_program_from_stdin(words, ci)) {
        verdict.unreadable = true;
        break;
      }
    }
  }
  open_substitutions(command, depth, verdict, overall);

  bool secret = has_web_token(command) || (may_hold_secret_token(command) && matches(secret_token_pattern(), command)) ||
                (mentions_proc(command) && matches(proc_secret_pattern(), command)) ||
                dumps_environment(command) ||
                names_a_secret_file(command);
  if (secret) overall = ActionKind::Secret;
  // What cannot be read is never taken for a read.
  if (verdict.unreadable && overall == ActionKind::Read) overall = ActionKind::Write;
  verdict.action = overall;
  if (auto host = first_url_host(command)) verdict.destination = std::move(host);
  return verdict;
}

}  // namespace

}  // namespace korva
