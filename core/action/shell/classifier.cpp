#include "core/action/shell/classifier.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <unistd.h>

#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/run_file_check.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/shell/patterns.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using text::contains;

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}


bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
  for (std::string_view p : parts) {
    if (contains(s, p)) return true;
  }
  return false;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  return contains_any(s, std::span<const std::string_view>(parts.begin(), parts.size()));
}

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
    add(kEnvironment, {"printenv", "set", "export"});
    add(kLister, {"get-childitem", "gci", "dir", "ls"});
    add(kPrinter, {"echo", "printf", "write-output", "write-host"});
    add(kReader, {"cat", "type", "head", "tail", "less", "more", "pwd", "cd", "grep", "rg", "find", "findstr",
                  "select-string", "get-content", "gc", "which", "where", "wc", "sort", "uniq", "diff", "tree",
                  "stat", "file", "date", "whoami", "hostname", "true", "false", "test"});
    return out;
  }();
  const auto found = table.find(name);
  std::uint32_t traits = found == table.end() ? 0 : found->second;
  if (name.starts_with("python")) traits |= kInterpreter;
  return traits;
}

// A search that runs out of its work bound counts as a match: every pattern
// here marks something dangerous, so no answer must not read as harmless.
bool matches(const Regex& re, std::string_view subject) { return re.test(subject).value_or(true); }

// Patterns, each compiled once on first use and shared.

// Sourcing a process substitution, and building a script block. The other
// half of the inline-script test (a here-document, here-string or process
// substitution fed to an interpreter) is feeds_inline_script.
const Regex& inline_source_pattern() {
  static const Regex re("(?i)(?:^|[;&|(]\\s*)(?:source|\\.)\\s+<\\(|\\[scriptblock\\]::create");
  return re;
}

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

const Regex& secret_variable_pattern() {
  static const Regex re(
      "(?i)[$%]\\{?env:?[A-Za-z0-9_]*(key|token|secret|password|passwd)|[$]\\{?[A-Za-z0-9_]*(key|token|secret|"
      "password|passwd)\\b");
  return re;
}

// Credentials pasted into a command: a model provider's secret key, an
// Amazon access key id, a GitHub token, a Slack token and a PEM private key.
// Case matters. JSON Web Tokens are found by has_web_token.
const Regex& secret_token_pattern() {
  static const Regex re(
      "sk-[A-Za-z0-9_-]{16,}"
      "|AKIA[0-9A-Z]{16}"
      "|gh[pousr]_[A-Za-z0-9]{30,}"
      "|xox[bpa]-[A-Za-z0-9-]{10,}"
      "|-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----");
  return re;
}

// Whether the text holds a piece every credential of the pattern above
// begins with, so that the pattern is run only where it can meet.
bool may_hold_secret_token(std::string_view command) {
  if (contains(command, "sk-") || contains(command, "AKIA") || contains(command, "xox") ||
      contains(command, "-----BEGIN")) {
    return true;
  }
  for (std::size_t at = command.find("gh"); at != std::string_view::npos; at = command.find("gh", at + 1)) {
    if (at + 3 < command.size() && std::string_view("pousr").find(command[at + 2]) != std::string_view::npos &&
        command[at + 3] == '_') {
      return true;
    }
  }
  return false;
}

// Whether the text holds what the inline-source pattern needs: the "<(" of
// a process substitution or the "::" of a script-block call.
bool may_source_inline(std::string_view command) { return contains(command, "<(") || contains(command, "::"); }

// A process's secrets under /proc where the process is named by a command
// substitution or variable that white space cuts into several words.
const Regex& proc_secret_pattern() {
  static const Regex re(
      "(?i)/proc/(?:[^/\\s]*|\\$\\([^)]*\\)|\\$\\{[^}]*\\}|`[^`]*`)/(?:task/[^/\\s]+/)?"
      "(?:(?:environ|mem)(?![\\w.-])|(?:root|cwd|fd|map_files)/)");
  return re;
}

// Whether the text holds "/proc/" in any letter case: the process-secret
// pattern needs it, and most commands have no such text, so the pattern is
// run only when it can meet.
bool mentions_proc(std::string_view command) {
  for (std::size_t at = command.find('/'); at != std::string_view::npos && at + 6 <= command.size();
       at = command.find('/', at + 1)) {
    if (text::starts_with_ci(command.substr(at), "/proc/")) return true;
  }
  return false;
}

bool word_names_a_secret_file(std::string_view chunk);

// Whether some word names a file that holds secrets: the word as written,
// as the shell reads it (quotes and escapes gone), the file read with a '<'
// glued to it, and the value of an option or setting (--file=..., if=...).
bool names_a_secret_file(std::string_view command) {
  // The words split_white_space gives, walked in place.
  const std::size_t n = command.size();
  std::size_t i = 0;
  while (i < n) {
    if (const std::size_t w = text::white_space_at(command, i); w > 0) {
      i += w;
      continue;
    }
    const std::size_t start = i;
    // Without quotes, escapes or braces the word is read as written, and
    // what it holds after a '<' or '=' is a part of it.
    bool plain = true;
    for (; i < n && text::white_space_at(command, i) == 0; ++i) {
      const char c = command[i];
      if (c == '"' || c == '\'' || c == '\\' || c == '{') plain = false;
    }
    const std::string_view chunk = command.substr(start, i - start);
    if (plain && !may_name_secret_file(chunk)) continue;
    if (word_names_a_secret_file(chunk)) return true;
    // Each word braces expand into is a path of its own.
    if (chunk.find('{') != std::string_view::npos && has_brace_expansion(chunk)) {
      if (const auto words = expand_braces(chunk)) {
        for (const std::string& w : *words) {
          if (word_names_a_secret_file(w)) return true;
        }
      }
    }
  }
  return false;
}

bool word_names_a_secret_file(std::string_view chunk) {
  {
    const std::string_view word = text::strip_quotes(chunk);
    if (is_secret_file(word)) return true;
    std::string unquoted;
    std::string_view read = word;
    if (chunk.find_first_of("\"'\\") != std::string_view::npos) {
      unquoted = read_shell_path_word(chunk).text;
      read = unquoted;
      if (read != word && is_secret_file(read)) return true;
    }
    if (const std::size_t lt = read.rfind('<'); lt != std::string_view::npos && is_secret_file(read.substr(lt + 1))) {
      return true;
    }
    if (const std::size_t eq = read.find('='); eq != std::string_view::npos && is_secret_file(read.substr(eq + 1))) {
      return true;
    }
  }
  return false;
}

const Regex& activation_pattern() {
  static const Regex re(
      "(?i)^(?:\\./)?(?:\\.?[a-z0-9_-]*venv|\\.?env|virtualenv|\\.virtualenv)/(?:bin|scripts)/activate(?:\\.(?:bat|"
      "ps1|csh|fish))?$|^(?:~|\\$home|\\$\\{home\\}|\\$nvm_dir|\\$\\{nvm_dir\\})/(?:\\.nvm/)?nvm\\.sh$|^activate$");
  return re;
}

// git configuration keys whose value git runs as a command (or that load
// more configuration, hooks or templates that may). Tested as substrings of
// the lower-cased key.
constexpr std::string_view kGitCommandKeys[] = {
    "sshcommand",  "hookspath",   "fsmonitor",     "editor",          "pager",        "askpass",
    "credential.helper", "gitproxy", "diff.external", "alias.",       "core.attributesfile", "include.path",
    "includeif",   "include.",    "helper",        "textconv",        ".command",     ".cmd",
    "driver",      "program",     "uploadpack",    "receivepack",     "packobjectshook", "difffilter",
    "browser",     "protocol.",   "filter.",       "templatedir",     ".update",      "smtpserver",
    "sendmailcmd", "proxycommand"};

// How deep command lines inside substitutions inside one another are
// read; deeper ones make the command unreadable.
constexpr unsigned kSubstitutionDepth = 4;

bool is_search_tool(std::string_view name) { return in_list(name, {"grep", "egrep", "fgrep", "rg", "ag"}); }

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
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::string_view after;
    if (t[i] == '|') {
      if ((i > 0 && t[i - 1] == '|') || (i + 1 < t.size() && t[i + 1] == '|')) continue;
      after = t.substr(i + 1);
      while (!after.empty() && after.front() == '&') after.remove_prefix(1);
    } else if (t[i] == '>' && i + 1 < t.size() && t[i + 1] == '(') {
      after = t.substr(i + 2);
    } else {
      continue;
    }
    after = after.substr(0, after.find_first_of(";|&\n)"));
    const std::vector<std::string> words = shell_words(after);
    const std::size_t ci = command_index(words);
    if (ci >= words.size()) continue;
    const std::string name = command_name(words[ci]);
    if (name == "iex" || name == "invoke-expression") return true;
    if (is_interpreter(name) && reads_program_from_stdin(words, ci)) return true;
  }
  return false;
}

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

// Inline code given to an interpreter on its command line (python -c,
// node -e, perl -e, powershell -EncodedCommand ...).
bool runs_inline_code(std::string_view name, std::span<const std::string> args) {
  // Every program below is an interpreter.
  if ((name_traits(name) & kInterpreter) == 0) return false;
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

bool token_matches(std::string_view token, std::string_view word, std::string_view lower_word) {
  std::string lowered_token;
  std::string_view t = token;
  std::string_view w = word;
  if (!token.starts_with('-')) {
    lowered_token = ascii_lower(token);
    t = lowered_token;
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
  return t == w;
}

bool pattern_matches(const std::vector<std::string>& pattern, std::span<const std::string> rest,
                     std::span<const std::string> lower_rest) {
  if (pattern.empty() || pattern.size() > rest.size()) return false;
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
};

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
    return out;
  }();
  return rows;
}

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
      for (const auto& pattern : verb.when) {
        if (pattern_matches(pattern, match_rest, lower_rest)) {
          hit = true;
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

std::string join_args(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(args[i]);
  }
  return out;
}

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
  if ((traits & kEnvironment) != 0) return args.empty() ? ActionKind::Secret : ActionKind::Write;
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
  verdict.targets.insert(verdict.targets.end(), std::make_move_iterator(nested.targets.begin()),
                         std::make_move_iterator(nested.targets.end()));
  if (!verdict.destination) verdict.destination = std::move(nested.destination);
  return nested.action;
}

// The command line a POSIX shell is given after -c: the first word of the
// rest with its quotes and backslashes taken away as the outer shell takes
// them (so an escaped substitution in double quotes runs inside), followed
// by the words after it as they stand: those are the script's arguments,
// read as more of its text rather than passed over. A quote left open runs
// to the end (the line was cut at a separator inside it); $'...' cannot be
// followed here and makes the command unreadable.
std::string command_string(std::string_view rest, ShellVerdict& verdict) {
  rest = trim_white_space(rest);
  std::string out;
  out.reserve(rest.size());
  std::size_t i = 0;
  const auto fallback = [&] {
    verdict.unreadable = true;
    return std::string(text::strip_quotes(rest));
  };
  while (i < rest.size() && text::white_space_at(rest, i) == 0) {
    const char c = rest[i];
    if (c == '\\') {
      if (i + 1 < rest.size()) out.push_back(rest[i + 1]);
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = std::min(rest.find('\'', i + 1), rest.size());
      out.append(rest.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < rest.size() && rest[j] != '"') {
        if (rest[j] == '\\' && j + 1 < rest.size() &&
            (rest[j + 1] == '$' || rest[j + 1] == '`' || rest[j + 1] == '"' || rest[j + 1] == '\\')) {
          ++j;
        }
        out.push_back(rest[j]);
        ++j;
      }
      i = j + 1;
    } else if (c == '$' && i + 1 < rest.size() && rest[i + 1] == '\'') {
      return fallback();
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (i < rest.size()) out.append(rest.substr(i));
  return out;
}

ShellVerdict classify_shell_command_as_written(std::string_view command, unsigned depth);

ActionKind stronger(ActionKind a, ActionKind b) { return action_strength(b) > action_strength(a) ? b : a; }

// Whether the word as written leaves a quote open: the simple command was
// cut at a separator inside it.
bool quote_left_open(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < chunk.size() && chunk[j] != '"') j += chunk[j] == '\\' ? 2 : 1;
      if (j >= chunk.size()) return true;
      i = j;
    }
  }
  return false;
}

// Whether the shell expands something in the word before the program sees
// it: $ or a backquote outside single quotes.
bool expands_outside_single_quotes(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '$' || c == '`') {
      return true;
    }
  }
  return false;
}

// Whether a '>' stands outside quotes: the program's own comparisons and
// redirections are in its quoted text.
bool redirects_outside_quotes(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = segment.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '>') {
      return true;
    }
  }
  return false;
}

// A function definition at the command position: "name() body",
// "name () body" or "function name [()] body". Gives where the body
// begins in the segment, past the braces or bracket that open it.
std::optional<std::size_t> function_body_start(std::string_view segment, std::span<const std::string_view> chunks,
                                               std::span<const std::string> words, std::size_t ci) {
  if (ci >= chunks.size()) return std::nullopt;
  const bool keyword = words[ci] == "function" && ci + 1 < chunks.size();
  const std::string_view name_chunk = keyword ? chunks[ci + 1] : chunks[ci];
  std::size_t pos = static_cast<std::size_t>(name_chunk.data() - segment.data());
  const std::size_t name_start = pos;
  while (pos < segment.size() && text::white_space_at(segment, pos) == 0 &&
         std::string_view("(){}<>;&|'\"`$=\\").find(segment[pos]) == std::string_view::npos) {
    ++pos;
  }
  if (pos == name_start) return std::nullopt;
  const auto skip_blanks = [&] {
    while (pos < segment.size() && text::white_space_at(segment, pos) > 0) pos += text::white_space_at(segment, pos);
  };
  skip_blanks();
  if (pos < segment.size() && segment[pos] == '(') {
    ++pos;
    skip_blanks();
    if (pos >= segment.size() || segment[pos] != ')') return std::nullopt;
    ++pos;
  } else if (!keyword) {
    return std::nullopt;
  }
  for (skip_blanks(); pos < segment.size() && (segment[pos] == '{' || segment[pos] == '('); skip_blanks()) ++pos;
  return pos;
}

bool is_text_program(std::string_view name) {
  return in_list(name, {"awk", "gawk", "mawk", "nawk", "original-awk", "sed", "gsed"});
}

// Whether the simple command is awk or sed, whose quoted program is read
// whole wherever separators stand inside it.
bool runs_text_program(std::string_view segment) {
  std::vector<std::string> words;
  for (std::string_view chunk : shell_chunks(segment)) words.push_back(unquote_word(text::strip_quotes(chunk)));
  const CommandPosition position = find_command(words);
  if (position.unreadable || position.reparsed || position.index >= words.size()) return false;
  return is_text_program(command_name(words[position.index]));
}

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

// Where a case arm's pattern ends in the command word as written: just
// past its first ')' outside quotes and escapes. None when the word holds
// no such ')' or a substitution comes first.
std::optional<std::size_t> pattern_end(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < chunk.size() && chunk[j] != '"') j += chunk[j] == '\\' ? 2 : 1;
      if (j >= chunk.size()) return std::nullopt;
      i = j;
    } else if ((c == '$' || c == '<' || c == '>') && i + 1 < chunk.size() && chunk[i + 1] == '(') {
      return std::nullopt;
    } else if (c == ')') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Whether the shell makes the command word from more than its letters: a
// variable or substitution anywhere in it, or a file-name pattern that
// the shell replaces by the names it matches.
bool builds_command_name(std::string_view chunk) {
  if (chunk == "[" || chunk == "[[") return false;
  bool double_quoted = false;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      double_quoted = !double_quoted;
    } else if (c == '\'' && !double_quoted) {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '$' || c == '`') {
      return true;
    } else if (!double_quoted && (c == '*' || c == '?')) {
      return true;
    } else if (!double_quoted && c == '[' && chunk.find(']', i + 1) != std::string_view::npos) {
      return true;
    } else if (!double_quoted && c == '(' && i > 0 && std::string_view("@+!").find(chunk[i - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the shell keeps together words that were cut here: bash splits
// words only at blanks and tabs, so a vertical tab, form feed, carriage
// return or other blank at or before the command word makes it a word of
// another name.
bool joins_command_word(std::string_view segment, std::span<const std::string_view> chunks, std::size_t ci) {
  const std::size_t last = std::min(ci + 1, chunks.size());
  for (std::size_t i = 0; i < last; ++i) {
    const char* from = chunks[i].data() + chunks[i].size();
    const char* to = i + 1 < chunks.size() ? chunks[i + 1].data() : segment.data() + segment.size();
    for (const char* p = from; p < to; ++p) {
      if (*p != ' ' && *p != '\t') return true;
    }
  }
  return false;
}

ActionKind classify_segment_words(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                                  ShellVerdict& verdict, bool braces_expanded);

// The simple command without the brackets of the sub-shells it opens and
// closes: '(' at its start, also right after a keyword as in "if(rm x)",
// and the ')' at its end that close no bracket of its own. bash reads a
// bracket as an operator, so "(git push)" is git with the subcommand push.
// The text itself when there are none.
std::string_view without_brackets(std::string_view segment) {
  static constexpr std::string_view kKeywords[] = {"if", "elif", "while", "until", "then", "else", "do", "time",
                                                   "coproc"};
  std::string_view t = segment;
  for (bool changed = true; changed;) {
    changed = false;
    t = trim_white_space(t);
    if (t.starts_with('(')) {
      t.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view k : kKeywords) {
      if (t.size() > k.size() && t.starts_with(k) && t[k.size()] == '(') {
        t.remove_prefix(k.size() + 1);
        changed = true;
        break;
      }
    }
  }
  // The closers at the end that are left over once the brackets inside
  // are paired; quoted text holds none.
  long open = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = t.find(c, i + 1);
      if (close == std::string_view::npos) return t;
      i = close;
    } else if (c == '(') {
      ++open;
    } else if (c == ')') {
      --open;
    }
  }
  while (open < 0 && !t.empty() && (t.back() == ')' || t.back() == ' ' || t.back() == '\t')) {
    if (t.back() == ')') ++open;
    t.remove_suffix(1);
  }
  return t;
}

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
  for (std::string_view chunk : chunks) words.push_back(unquote_word(text::strip_quotes(chunk)));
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

// The simple command with each ANSI-C string $'...' written as the
// single-quoted text bash makes of it, and each locale string $"..." as
// the double-quoted one. None when there is neither; `unreadable` is set
// when an escape cannot be followed with certainty (a character beyond
// ASCII, or a NUL).
std::optional<std::string> decode_dollar_quotes(std::string_view s, bool& unreadable) {
  if (s.find("$'") == std::string_view::npos && s.find("$\"") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  bool in_double = false;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(c);
      out.push_back(s[++i]);
      continue;
    }
    if (!in_double && c == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.append(s.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      out.push_back(c);
      continue;
    }
    if (in_double || c != '$' || i + 1 >= s.size() || (s[i + 1] != '\'' && s[i + 1] != '"')) {
      out.push_back(c);
      continue;
    }
    if (s[i + 1] == '"') {
      // A locale string reads as a double-quoted one unless a message
      // catalog translates it.
      out.push_back('"');
      in_double = true;
      ++i;
      continue;
    }
    std::string text;
    std::size_t j = i + 2;
    bool closed = false;
    for (; j < s.size(); ++j) {
      char d = s[j];
      if (d == '\'') {
        closed = true;
        break;
      }
      if (d != '\\' || j + 1 >= s.size()) {
        text.push_back(d);
        continue;
      }
      const char e = s[++j];
      int value = -1;
      switch (e) {
        case 'a': value = 7; break;
        case 'b': value = 8; break;
        case 'e': case 'E': value = 27; break;
        case 'f': value = 12; break;
        case 'n': value = 10; break;
        case 'r': value = 13; break;
        case 't': value = 9; break;
        case 'v': value = 11; break;
        case '\\': case '\'': case '"': case '?': value = e; break;
        case 'x': {
          value = 0;
          int digits = 0;
          while (digits < 2 && j + 1 < s.size() && hex(s[j + 1]) >= 0) value = value * 16 + hex(s[++j]), ++digits;
          if (digits == 0) value = -2;
          break;
        }
        case 'c':
          if (j + 1 < s.size()) value = s[++j] & 0x1F;
          break;
        default:
          if (e >= '0' && e <= '7') {
            value = e - '0';
            for (int k = 0; k < 2 && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '7'; ++k) {
              value = value * 8 + (s[++j] - '0');
            }
          } else {
            value = -2;  // \u, \U and the rest
          }
      }
      if (value <= 0 || value > 0x7F) {
        unreadable = true;
        value = '?';
      }
      text.push_back(static_cast<char>(value));
    }
    // A string left open was cut at a separator inside it; the pieces
    // after the cut are read as commands of their own.
    out.push_back('\'');
    for (char d : text) {
      if (d == '\'') {
        out += "'\\''";
      } else {
        out.push_back(d);
      }
    }
    out.push_back('\'');
    i = closed ? j : s.size();
  }
  return out;
}

ActionKind classify_segment(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                            ShellVerdict& verdict, bool braces_expanded = false) {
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
  if (segment.find_first_of("<>") != std::string_view::npos) {
    if (const std::optional<std::size_t> at = mark_in_command_word(segment)) {
      std::string apart(segment.substr(0, *at));
      apart += ' ';
      apart += segment.substr(*at);
      verdict.nested_commands.push_back(apart);
      action = stronger(action, classify_segment_words(apart, apart, depth, verdict, braces_expanded));
    }
  }
  if (segment.find_first_of("()") == std::string_view::npos) return action;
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

// A case arm's command after its pattern, as in "x) rm -rf ~" or "(a)rm x".
ActionKind read_case_arm(std::string_view segment, std::string_view rest_of_line, unsigned depth,
                         ShellVerdict& verdict, bool braces_expanded) {
  const ActionKind action = ActionKind::Read;
  const std::vector<std::string_view> chunks = shell_chunks(segment);
  std::vector<std::string> words;
  words.reserve(chunks.size());
  for (std::string_view chunk : chunks) words.push_back(unquote_word(text::strip_quotes(chunk)));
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

// ---- This system's own controls ---------------------------------------------

// The names this system's programs run under, and the command lines the
// service runs with, as a process search sees them.
constexpr std::string_view kOwnProcessNames[] = {"korvad", "korva-app", "korva", "korvad supervise", "korvad run"};

// Whether the text holds the lower-case name in any letter case. Only the
// places where the name's first letter stands are compared.
bool holds_ascii_lower(std::string_view text, std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  if (name.empty()) return true;
  for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
    if (lower(text[i]) != name[0]) continue;
    std::size_t k = 1;
    while (k < name.size() && lower(text[i + k]) == name[k]) ++k;
    if (k == name.size()) return true;
  }
  return false;
}

bool mentions_own_name(std::string_view word) { return holds_ascii_lower(word, "korva"); }

// Whether a process pattern (pkill, pgrep, killall -r) may match one of
// this system's programs: it names them, is part of one of their names, or
// is a pattern whose matches cannot be told from its text.
bool pattern_may_match_own(std::string_view pattern) {
  const std::string p = ascii_lower(pattern);
  if (p.empty() || contains(p, "korva")) return true;
  if (p.find_first_of(".*+?()[]{}|^$\\") != std::string::npos) return true;
  for (std::string_view own : kOwnProcessNames) {
    if (contains(own, p)) return true;
  }
  return false;
}

// Whether a kill target may be one of this system's processes: the
// service's own process or the one that started it, every process (-1),
// or a process number the shell makes at run time from a command.
bool kill_target_may_be_own(std::string_view target) {
  if (target == "-1") return true;
  if (contains(target, "$(") || contains(target, "`")) return true;
  if (mentions_own_name(target)) return true;
  std::uint64_t number = 0;
  if (target.empty() || target.size() > 12 ||
      !std::all_of(target.begin(), target.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  for (char c : target) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return number == static_cast<std::uint64_t>(::getpid()) || number == static_cast<std::uint64_t>(::getppid());
}

// Options of pkill and killall that take the next word as their value.
bool process_value_option(std::string_view w) {
  return in_list(w, {"-u", "-U", "-G", "-g", "-P", "-s", "-t", "-F", "--signal", "--euid", "--uid", "--group",
                     "--pgroup", "--parent", "--session", "--terminal", "--pidfile", "--ns", "--nslist", "-o",
                     "--older-than", "-y", "--younger-than", "-n"});
}

// systemctl verbs that only look at units.
bool systemctl_only_looks(std::string_view verb) {
  return verb.starts_with("list-") || verb.starts_with("is-") ||
         in_list(verb, {"status", "show", "cat", "help", "daemon-reload", "get-default", "show-environment"});
}

// systemctl verbs that stop every unit of the manager, this system's too.
bool systemctl_stops_all(std::string_view verb) {
  return in_list(verb, {"exit", "halt", "poweroff", "reboot", "kexec", "isolate", "emergency", "rescue",
                        "soft-reboot"});
}

// Whether a word from the command word on names the autostart entry of the
// desktop application or a unit or task that starts the service.
bool names_own_start_entry(std::span<const std::string> words, std::size_t ci) {
  for (std::size_t i = ci; i < words.size(); ++i) {
    // Most words name neither; they are not lower-cased to find that, and
    // a word without a k or an h cannot hold either name.
    const std::string& word = words[i];
    if (std::none_of(word.begin(), word.end(), [](char c) { return (c | 0x20) == 'k' || (c | 0x20) == 'h'; })) {
      continue;
    }
    if (!holds_ascii_lower(word, "korva") && !holds_ascii_lower(word, "halvion")) continue;
    const std::string w = ascii_lower(words[i]);
    if (!contains(w, "korva-app") && !contains(w, "korvad") && !contains(w, "korva app") && !contains(w, "halvion")) {
      continue;
    }
    if (contains(w, "autostart") || contains(w, ".desktop") || contains(w, "systemd") || contains(w, ".service") ||
        contains(w, "launchagents") || contains(w, "currentversion\\run") || contains(w, "korva app")) {
      return true;
    }
  }
  return false;
}

// Whether the simple command runs this system's own programs or stops,
// signals or disables them: the korva tool for anything but scanning and
// listing asks, the service and the desktop application themselves, a
// kill, pkill or killall that may reach them, a service manager told to
// stop or disable their unit, or a change to their autostart entry.
bool drives_own_controls(std::string_view name, std::span<const std::string> words, std::size_t ci,
                         std::span<const std::string> args, bool only_reads) {
  // Every program the checks below name; most commands run none of them
  // and go straight to the look for an autostart entry.
  static const std::unordered_set<std::string_view> kControlPrograms = {
      "korva",   "korvad",   "korva-app", "korva_app", "kill",         "pkill",       "killall",
      "skill",   "slay",     "killall5",  "taskkill",  "stop-process", "spps",        "pskill",
      "tskill",  "service",  "launchctl", "sc",        "net",          "stop-service", "disable-scheduledtask",
      "unregister-scheduledtask", "reg", "systemctl", "loginctl"};
  if (!kControlPrograms.contains(name) && !name.starts_with("halvion-korva")) {
    return !only_reads && names_own_start_entry(words, ci);
  }
  if (name == "korva") {
    return args.empty() || !in_list(args[0], {"scan", "asks", "--help", "--version"});
  }
  if (name == "korvad" || name == "korva-app" || name == "korva_app" || name.starts_with("halvion-korva")) return true;
  if (name == "kill") {
    bool operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (!operands && a == "--") {
        operands = true;
      } else if (!operands && (a == "-s" || a == "-n" || a == "--signal")) {
        ++i;
      } else if (!operands && a.starts_with('-') && a != "-1") {
        continue;
      } else if (kill_target_may_be_own(a)) {
        return true;
      }
    }
    return false;
  }
  if (in_list(name, {"pkill", "killall", "skill", "slay", "killall5"})) {
    if (name == "killall5") return true;
    bool any_pattern = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (process_value_option(a)) {
        ++i;
        continue;
      }
      if (a.starts_with('-')) continue;
      any_pattern = true;
      if (pattern_may_match_own(a)) return true;
    }
    // Without a pattern the other criteria (a user, a terminal, a group)
    // choose the processes, which may be all of the person's.
    return !any_pattern;
  }
  if (in_list(name, {"taskkill", "stop-process", "spps", "pskill", "tskill", "service", "launchctl", "sc", "net",
                     "stop-service", "disable-scheduledtask", "unregister-scheduledtask", "reg"})) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return mentions_own_name(a); });
  }
  if (name == "systemctl") {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) ++i;
    if (i >= args.size()) return false;
    const std::string verb = ascii_lower(args[i]);
    if (systemctl_only_looks(verb)) return false;
    if (systemctl_stops_all(verb)) return true;
    return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end(), [](const std::string& a) {
      return mentions_own_name(a) || a.find_first_of("*?[") != std::string::npos;
    });
  }
  if (name == "loginctl") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return in_list(a, {"terminate-user", "kill-user", "terminate-session", "kill-session"});
    });
  }
  // The autostart entry of the desktop application and a unit or task
  // that starts the service: any command that does more than read them.
  return !only_reads && names_own_start_entry(words, ci);
}

// ---- Files a web call sends -------------------------------------------------

// The files a web client sends from, as written: curl's -d, --data* and
// --json with @FILE, -F and --form with NAME=@FILE or NAME=<FILE, -T and
// --upload-file, -K and --config; wget's --post-file and --body-file;
// httpie's and xh's NAME@FILE, NAME=@FILE, NAME:=@FILE and @FILE. Standard
// input ("-") is left out: a redirect names its file on the line.
std::vector<std::string> sent_files(std::string_view name, std::span<const std::string> args) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view file) {
    if (!file.empty() && file != "-") out.emplace_back(file);
  };
  if (name == "curl") {
    // A file sent as data or as a form part is marked with '@' or '<' in
    // the option's value, which is one of the words; most calls have none.
    const bool marked = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return std::any_of(a.begin(), a.end(), [](char c) { return c == '@' || c == '<'; });
    });
    for (std::string_view opt : {"-d", "--data", "--data-ascii", "--data-binary", "--data-urlencode", "--json"}) {
      if (!marked) break;
      for (const std::string& v : option_values(args, opt)) {
        // --data-urlencode takes NAME@FILE as well as @FILE.
        const std::size_t at = v.find('@');
        if (at != std::string::npos && (at == 0 || opt == "--data-urlencode")) add(std::string_view(v).substr(at + 1));
      }
    }
    for (std::string_view opt : {"-F", "--form"}) {
      if (!marked) break;
      for (const std::string& v : option_values(args, opt)) {
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos || eq + 1 >= v.size() || (v[eq + 1] != '@' && v[eq + 1] != '<')) continue;
        std::string_view file = std::string_view(v).substr(eq + 2);
        file = file.substr(0, file.find(';'));
        add(text::strip_quotes(file));
      }
    }
    // -T and -K may stand in a cluster of letters, and a long option may be
    // shortened to any start of its name: only words that could be one of
    // them are worth the full reading.
    const bool names_file_option = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      if (a.size() < 2 || a[0] != '-') return false;
      if (a[1] != '-') return a.find_first_of("TK") != std::string::npos;
      return a.size() > 2 && (a[2] == 'u' || a[2] == 'c');
    });
    for (std::string_view opt : {"-T", "--upload-file", "-K", "--config"}) {
      if (!names_file_option) break;
      for (const std::string& v : option_values(args, opt)) add(v);
    }
  } else if (name == "wget") {
    for (std::string_view opt : {"--post-file", "--body-file"}) {
      for (const std::string& v : option_values(args, opt)) add(v);
    }
  } else if (in_list(name, {"http", "https", "xh", "xhs"})) {
    for (const std::string& a : args) {
      if (a.starts_with('-')) continue;
      if (a.starts_with('@')) {
        add(std::string_view(a).substr(1));
        continue;
      }
      const std::size_t at = a.find('@');
      if (at == std::string::npos || at == 0 || contains(std::string_view(a).substr(0, at), "://")) continue;
      add(std::string_view(a).substr(at + 1));
    }
  }
  return out;
}

// Whether a file a web call sends holds secrets, read as written and with
// $HOME as ~.
bool sends_a_secret_file(std::string_view name, std::span<const std::string> args) {
  for (const std::string& file : sent_files(name, args)) {
    std::string path = file;
    for (std::string_view home : {"$HOME", "${HOME}"}) {
      if (path.starts_with(home)) {
        std::string moved(1, '~');
        moved.append(path, home.size());
        path = std::move(moved);
      }
    }
    if (is_secret_file(path)) return true;
  }
  return false;
}

// A backslash inside a command word is an escape to bash (r\m runs rm,
// /bin/r\m runs /bin/rm) and a folder separator to Windows. The word is
// read both ways; when they name different programs, which one runs
// cannot be told. A leading backslash (\rm) names the same program both
// ways, and a path from a drive or a network share runs only as a path.
bool command_word_reads_two_ways(std::string_view chunk) {
  const std::string_view w = text::strip_quotes(chunk);
  if (w.find('\\', 1) == std::string_view::npos) return false;
  if ((w.size() > 2 && w[1] == ':') || w.starts_with("\\\\")) return false;
  std::string escaped;
  std::string separated;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '"' || w[i] == '\'') continue;
    separated.push_back(w[i]);
    if (w[i] == '\\' && i + 1 < w.size()) {
      escaped.push_back(w[++i]);
      separated.push_back(w[i]);
      continue;
    }
    escaped.push_back(w[i]);
  }
  return command_name(escaped) != command_name(separated);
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
    if (*body >= segment.size()) return ActionKind::Read;
    // The caller judges what the body writes and removes as it does for
    // the line itself.
    verdict.nested_commands.emplace_back(segment.substr(*body));
    return classify_segment(segment.substr(*body), s.rest_of_line.substr(*body), s.depth, verdict, braces_expanded);
  }
  if (s.position.lookup) return ActionKind::Read;
  if (ci >= n) {
    // Variables set for the commands that follow.
    if (sets_program_variable(words, ci)) verdict.unreadable = true;
    if (n == 0) return ActionKind::Write;
    // A bare `env` prints the environment.
    return command_name(words.back()) == "env" ? ActionKind::Secret : ActionKind::Write;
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
      if (chunks[i].find_first_of("\"'`$\\") != std::string_view::npos) verdict.unreadable = true;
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
  for (std::string_view chunk : s.chunks) s.words.push_back(unquote_word(text::strip_quotes(chunk)));
  s.n = s.words.size();
  s.position = find_command(s.words);
  s.ci = s.position.index;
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
  const std::string_view t = text::strip_quotes(trim_white_space(word));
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

}  // namespace

ShellVerdict classify_shell_command(std::string_view command, unsigned depth) {
  // A line continued with backslash-newline is read both as written and
  // as joined; the joined line is what bash runs, and the stronger reading
  // counts.
  if (const std::optional<std::string> joined = joined_lines(command)) {
    ShellVerdict verdict = classify_shell_command_as_written(command, depth);
    const ActionKind as_joined = merge_nested(*joined, classify_shell_command_as_written(*joined, depth), verdict);
    verdict.action = stronger(verdict.action, as_joined);
    return verdict;
  }
  return classify_shell_command_as_written(command, depth);
}

namespace {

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
  if (raw.find_first_of("/\\") != std::string::npos || raw.find_first_of("$`") != std::string::npos) {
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

// Whether a simple command of the line runs a file that an earlier one
// writes: as the command word, as an interpreter's program, by source or
// ".", or as a build tool's task file. What runs is what the line put in
// the file, and that cannot be read from the file before the line runs.
bool runs_a_file_the_line_writes(std::string_view text) {
  if (text.find_first_of(";&|\n") == std::string_view::npos) return false;
  const CommandWrites writes = read_command_writes(text);
  std::vector<std::string> written;
  for (std::size_t i = 0; i < writes.simple.size(); ++i) {
    const std::string& step = writes.simple[i];
    if (!written.empty()) {
      for (const std::string& key : files_run_by(step)) {
        for (const std::string& w : written) {
          if (may_be_same_file(key, w)) return true;
        }
      }
    }
    if (i >= writes.targets.size()) continue;
    const std::vector<std::string> built = compiler_outputs(step);
    for (const std::string& target : writes.targets[i]) {
      if (std::find(built.begin(), built.end(), target) != built.end()) continue;
      written.push_back(last_part_key(target));
    }
  }
  return false;
}

ShellVerdict classify_shell_command_as_written(std::string_view command, unsigned depth) {
  ShellVerdict verdict;
  std::string text(command);
  if (is_search_tool(command_name(text::first_white_space_word(command)))) text = drop_escapes(command);

  if (pipes_into_interpreter(text) || runs_a_file_the_line_writes(text)) verdict.unreadable = true;
  if (feeds_inline_script(text) || (may_source_inline(text) && matches(inline_source_pattern(), text))) {
    verdict.unreadable = true;
  }

  const std::vector<QuotedCommand> segments = quote_aware_command_views(text);
  ActionKind overall = segments.empty() ? ActionKind::Write : ActionKind::Read;
  const auto read_segment = [&](std::string_view segment) {
    const std::string_view rest_of_line = std::string_view(text).substr(static_cast<std::size_t>(segment.data() - text.data()));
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
    for (std::string_view piece : simple_command_views(std::string_view(text).substr(*fed_from))) {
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
