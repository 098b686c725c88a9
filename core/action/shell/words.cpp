#include "core/action/shell/words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/shell/options.hpp"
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

const Regex& leading_cd_pattern() {
  // An option such as /d must stand as a word of its own: "cd /data" goes to
  // /data, it is not "cd /d" followed by "ata".
  static const Regex re(
      "(?is)^\\s*(?:cd|chdir|pushd|set-location|sl)(?=[\\s.\\\\/;&|]|$)(?:\\s+(?:/d|-literalpath|-path)(?=\\s|$))?"
      "(?:\\s*(\"[^\"]*\"|'[^']*'|[^\\s;&|]+))?\\s*(?:&&|;|\\|\\||&|$)");
  return re;
}

// A folder change after a separator, a line break, an opening bracket or
// backquote, or a keyword; "cd.." and "cd\" (cmd's spellings) count as well.
const Regex& later_cd_pattern() {
  static const Regex re(
      "(?i)(?:^|[;&|(\\n`{!]\\s*|\\s&&\\s*|\\b(?:then|do|else|exec|command|builtin)\\s+)"
      "(?:cd|chdir|pushd|popd|set-location|sl|push-location|pop-location)(?:[\\s;&|).\\\\/]|$)");
  return re;
}

bool is_folder_change(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (std::string_view verb : {"cd", "chdir", "pushd", "popd", "set-location", "sl", "push-location", "pop-location"}) {
    if (!w.starts_with(verb)) continue;
    if (w.size() == verb.size() || w[verb.size()] == '.' || w[verb.size()] == '\\' || w[verb.size()] == '/') return true;
  }
  return false;
}

// The characters with which the shell makes a word out of more than its
// letters: an escape, a variable or substitution, a brace or a pattern.
constexpr std::string_view kWordBuilders = "\\$`{}*?[";

// Whether a simple command of the text changes folder once its wrappers
// and grammar words are passed (FOO=1 cd x, command cd x, then cd x). A
// command word the shell builds (c\d, $(printf c)d, ${X}d, {c,}d) may come
// out as a folder change, and is counted as one.
bool later_folder_change(std::string_view rest) {
  for (const std::string& simple : split_simple_commands(rest)) {
    const std::vector<std::string> words = shell_words(simple);
    const std::size_t at = command_index(words);
    if (at >= words.size()) continue;
    const std::string& word = words[at];
    if (is_folder_change(word)) return true;
    // The test command and a group's closing brace are words of their own.
    if (word == "[" || word == "[[" || word == "}") continue;
    if (word.find_first_of(kWordBuilders) != std::string::npos) return true;
  }
  return false;
}

bool is_identifier(std::string_view word) {
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Words of shell grammar that stand where a command would: opening a group
// or sub-shell, negating, a keyword of if/while/for, or a variable set for
// the command that follows. The command behind them is the real one.
bool is_grammar_word(std::string_view word) {
  if (in_list(word, {"(", "((", "{", "!", "if", "then", "else", "elif", "do", "while", "until"})) return true;
  // NAME=value or NAME+=value in front of a command.
  std::size_t i = 0;
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// What a wrapper accepts in front of the command it runs, as its own
// option parser reads it: single letters that take a value (in the same
// word or the next), letters that take none, letters whose optional value
// can only be glued to them, and long options with and without a value. A
// long option may be shortened as long as it stays unambiguous. An option
// not listed moves nothing: whether it takes a value cannot be told, so
// what follows it cannot be read with certainty.
struct WrapperOptions {
  std::string_view value_letters;
  std::string_view flag_letters;
  std::string_view glued_letters;  // an optional value, only in the same word
  std::initializer_list<std::string_view> value_longs;
  std::initializer_list<std::string_view> flag_longs;  // also optional values given with '='
  std::string_view code_letters;                       // the value is a command line for a shell
  std::initializer_list<std::string_view> code_longs;
  bool number_option = false;  // "-10", "--5" carry their value (nice)
  bool lone_dash = false;      // "-" is an option (env)
};

enum class LongKind { Unknown, Value, Flag };

// The long option `name` (without any "=value"), exact or shortened.
LongKind long_option_kind(std::string_view name, const WrapperOptions& o, std::string_view& full) {
  for (std::string_view k : o.value_longs) {
    if (k == name) return full = k, LongKind::Value;
  }
  for (std::string_view k : o.flag_longs) {
    if (k == name) return full = k, LongKind::Flag;
  }
  LongKind found = LongKind::Unknown;
  int count = 0;
  for (std::string_view k : o.value_longs) {
    if (k.starts_with(name)) found = LongKind::Value, full = k, ++count;
  }
  for (std::string_view k : o.flag_longs) {
    if (k.starts_with(name)) found = LongKind::Flag, full = k, ++count;
  }
  return count == 1 ? found : LongKind::Unknown;
}

struct Skipped {
  std::size_t pos = 0;
  bool unreadable = false;
  std::string letters;                   // the short options met
  std::vector<std::string_view> longs;  // the long options met, in full

  bool saw(char letter, std::string_view long_name) const {
    return letters.find(letter) != std::string::npos ||
           std::find(longs.begin(), longs.end(), long_name) != longs.end();
  }
};

// Moves past a wrapper's options from `pos`; never passes the word count.
Skipped skip_wrapper_options(std::span<const std::string> words, std::size_t pos, const WrapperOptions& o) {
  Skipped r;
  const std::size_t n = words.size();
  const auto has = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  while (pos < n) {
    const std::string& w = words[pos];
    if (w.empty()) {
      ++pos;
      continue;
    }
    if (w == "--") {
      ++pos;
      break;
    }
    if (w == "-") {
      if (!o.lone_dash) break;
      ++pos;
      continue;
    }
    if (w.front() != '-') break;
    if (o.number_option) {
      std::size_t d = 1;
      if (d < w.size() && (w[d] == '-' || w[d] == '+')) ++d;
      if (d < w.size() && std::isdigit(static_cast<unsigned char>(w[d]))) {
        ++pos;
        continue;
      }
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      std::string_view full;
      switch (long_option_kind(std::string_view(w).substr(0, eq), o, full)) {
        case LongKind::Value:
          pos += eq == std::string::npos ? 2 : 1;
          break;
        case LongKind::Flag:
          ++pos;
          break;
        case LongKind::Unknown:
          r.unreadable = true;
          ++pos;
          break;
      }
      if (!full.empty()) {
        r.longs.push_back(full);
        if (in_list(full, o.code_longs)) r.unreadable = true;
      }
      continue;
    }
    std::size_t step = 1;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      r.letters.push_back(c);
      if (has(o.code_letters, c)) r.unreadable = true;
      if (has(o.value_letters, c)) {
        if (k + 1 == w.size()) step = 2;  // the value is the next word
        break;
      }
      if (has(o.glued_letters, c)) break;  // the rest of the word is its value
      if (!has(o.flag_letters, c)) {
        r.unreadable = true;
        break;
      }
    }
    pos += step;
  }
  r.pos = std::min(pos, n);
  return r;
}

enum class Wrapper {
  None, Sudo, Doas, Env, Time, Nohup, Command, Builtin, Exec, Timeout, Box, Wsl, Nice, Ionice, Stdbuf, Setsid, Watch,
  Xargs, PackageRunner, PackageManager, Runas, Start, Runner, Su, Parallel
};

Wrapper wrapper_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Wrapper> kWrappers[] = {
      {"sudo", Wrapper::Sudo},       {"doas", Wrapper::Doas},       {"env", Wrapper::Env},
      {"time", Wrapper::Time},       {"nohup", Wrapper::Nohup},     {"command", Wrapper::Command},
      {"builtin", Wrapper::Builtin}, {"exec", Wrapper::Exec},       {"timeout", Wrapper::Timeout},
      {"busybox", Wrapper::Box},     {"toybox", Wrapper::Box},      {"wsl", Wrapper::Wsl},
      {"nice", Wrapper::Nice},       {"ionice", Wrapper::Ionice},   {"stdbuf", Wrapper::Stdbuf},
      {"setsid", Wrapper::Setsid},   {"watch", Wrapper::Watch},     {"xargs", Wrapper::Xargs},
      {"npx", Wrapper::PackageRunner}, {"bunx", Wrapper::PackageRunner}, {"pnpm", Wrapper::PackageManager},
      {"npm", Wrapper::PackageManager}, {"yarn", Wrapper::PackageManager}, {"bun", Wrapper::PackageManager},
      {"runas", Wrapper::Runas},     {"start", Wrapper::Start},
      // Programs that run the command named by their remaining words.
      {"strace", Wrapper::Runner},   {"ltrace", Wrapper::Runner},   {"chroot", Wrapper::Runner},
      {"flock", Wrapper::Runner},    {"unbuffer", Wrapper::Runner}, {"taskset", Wrapper::Runner},
      {"chrt", Wrapper::Runner},     {"nsenter", Wrapper::Runner},  {"unshare", Wrapper::Runner},
      {"firejail", Wrapper::Runner}, {"systemd-run", Wrapper::Runner}, {"dbus-launch", Wrapper::Runner},
      {"xvfb-run", Wrapper::Runner}, {"fakeroot", Wrapper::Runner}, {"proot", Wrapper::Runner},
      {"pkexec", Wrapper::Runner},   {"caffeinate", Wrapper::Runner}, {"catchsegv", Wrapper::Runner},
      {"entr", Wrapper::Runner},     {"valgrind", Wrapper::Runner}, {"torsocks", Wrapper::Runner},
      {"proxychains", Wrapper::Runner}, {"proxychains4", Wrapper::Runner}, {"tsocks", Wrapper::Runner},
      {"nocache", Wrapper::Runner},  {"numactl", Wrapper::Runner},  {"prlimit", Wrapper::Runner},
      {"faketime", Wrapper::Runner}, {"bwrap", Wrapper::Runner},    {"systemd-inhibit", Wrapper::Runner},
      {"ssh-agent", Wrapper::Runner}, {"sg", Wrapper::Runner},
      {"su", Wrapper::Su},           {"runuser", Wrapper::Su},      {"parallel", Wrapper::Parallel},
  };
  for (const auto& [known, wrapper] : kWrappers) {
    if (known == name) return wrapper;
  }
  return Wrapper::None;
}

// Words a runner takes before the command it runs: chroot's new root,
// flock's lock file, taskset's mask, chrt's priority, faketime's time and
// sg's group.
std::size_t runner_operands(std::string_view name) {
  return in_list(name, {"chroot", "flock", "taskset", "chrt", "faketime", "sg"}) ? 1 : 0;
}

// The wrappers' options, as their own parsers take them.
const WrapperOptions kSudo{
    .value_letters = "aCcDgpRrTtUuh",
    .flag_letters = "ABbEeHiKklNnPSsVv",
    .value_longs = {"--auth-type", "--close-from", "--chdir", "--chroot", "--group", "--host", "--login-class",
                    "--other-user", "--prompt", "--role", "--type", "--command-timeout", "--user"},
    .flag_longs = {"--askpass", "--background", "--bell", "--preserve-env", "--edit", "--set-home", "--help", "--login",
                   "--remove-timestamp", "--reset-timestamp", "--list", "--no-update", "--non-interactive",
                   "--preserve-groups", "--stdin", "--shell", "--version", "--validate"}};
const WrapperOptions kDoas{.value_letters = "aCu", .flag_letters = "Lns"};
const WrapperOptions kEnv{.value_letters = "uCS",
                          .flag_letters = "i0v",
                          .value_longs = {"--unset", "--chdir", "--split-string"},
                          .flag_longs = {"--ignore-environment", "--null", "--debug", "--ignore-signal",
                                         "--default-signal", "--block-signal", "--list-signal-handling"},
                          .code_letters = "S",
                          .code_longs = {"--split-string"},
                          .lone_dash = true};
const WrapperOptions kTime{
    .value_letters = "fo",
    .flag_letters = "apqvV",
    .value_longs = {"--format", "--output"},
    .flag_longs = {"--append", "--portability", "--quiet", "--verbose", "--help", "--version"}};
const WrapperOptions kNohup{.flag_longs = {"--help", "--version"}};
const WrapperOptions kCommand{.flag_letters = "pvV"};
const WrapperOptions kBuiltin{};
const WrapperOptions kExec{.value_letters = "a", .flag_letters = "cl"};
const WrapperOptions kTimeout{
    .value_letters = "ks",
    .flag_letters = "fpv",
    .value_longs = {"--kill-after", "--signal"},
    .flag_longs = {"--foreground", "--preserve-status", "--verbose", "--help", "--version"}};
const WrapperOptions kWsl{.value_letters = "du",
                          .flag_letters = "e",
                          .value_longs = {"--distribution", "--user", "--cd", "--shell-type"},
                          .flag_longs = {"--exec", "--system"}};
const WrapperOptions kNice{.value_letters = "n",
                           .value_longs = {"--adjustment"},
                           .flag_longs = {"--help", "--version"},
                           .number_option = true};
const WrapperOptions kIonice{.value_letters = "cnpPu",
                             .flag_letters = "tVh",
                             .value_longs = {"--class", "--classdata", "--pid", "--pgid", "--uid"},
                             .flag_longs = {"--ignore", "--version", "--help"}};
const WrapperOptions kStdbuf{.value_letters = "ioe",
                             .value_longs = {"--input", "--output", "--error"},
                             .flag_longs = {"--help", "--version"}};
const WrapperOptions kSetsid{.flag_letters = "cfwVh",
                             .flag_longs = {"--ctty", "--fork", "--wait", "--version", "--help"}};
const WrapperOptions kWatch{
    .value_letters = "nq",
    .flag_letters = "bCcdeghprtwx",
    .value_longs = {"--interval", "--equexit"},
    .flag_longs = {"--beep", "--color", "--no-color", "--differences", "--errexit", "--chgexit", "--precise",
                   "--no-rerun", "--no-title", "--no-wrap", "--exec", "--help", "--version"}};
const WrapperOptions kXargs{
    .value_letters = "aEILnsPd",
    .flag_letters = "0oprtx",
    .glued_letters = "eil",
    .value_longs = {"--arg-file", "--delimiter", "--max-args", "--max-chars", "--max-procs", "--process-slot-var"},
    .flag_longs = {"--null", "--eof", "--replace", "--max-lines", "--open-tty", "--interactive", "--no-run-if-empty",
                   "--verbose", "--exit", "--show-limits", "--help", "--version"}};
// npx and its relatives: -c and --call take a command line for a shell.
const WrapperOptions kPackageRunner{
    .value_letters = "pc",
    .flag_letters = "yq",
    .value_longs = {"--package", "--call"},
    .flag_longs = {"--yes", "--no", "--no-install", "--ignore-existing", "--prefer-offline", "--prefer-online",
                   "--offline", "--quiet", "--silent"},
    .code_letters = "c",
    .code_longs = {"--call"}};
// Runners whose options are not followed: any option at all makes what
// follows it unreadable.
const WrapperOptions kRunner{};
// su and runuser: -c hands a command line to the user's shell.
const WrapperOptions kSu{.value_letters = "cgGsuw",
                         .flag_letters = "flmpP",
                         .value_longs = {"--command", "--group", "--supp-group", "--shell", "--user",
                                         "--whitelist-environment"},
                         .flag_longs = {"--fast", "--login", "--preserve-environment", "--pty", "--help", "--version"},
                         .code_letters = "c",
                         .code_longs = {"--command"},
                         .lone_dash = true};
}  // namespace

std::vector<std::string> split_simple_commands(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view chunk : simple_command_views(command)) out.emplace_back(chunk);
  return out;
}

std::vector<std::string_view> simple_command_views(std::string_view command) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  const auto emit = [&](std::size_t end) {
    std::string_view chunk = trim_white_space(command.substr(start, end - start));
    if (!chunk.empty()) out.emplace_back(chunk);
  };
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    std::size_t sep = 0;
    if (c == '&' || c == '|') {
      sep = (i + 1 < command.size() && command[i + 1] == c) ? 2 : 1;
    } else if (c == ';' || c == '\n') {
      sep = 1;
    } else if (c == '\r' && i + 1 < command.size() && command[i + 1] == '\n') {
      sep = 2;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(i);
    i += sep;
    start = i;
  }
  emit(command.size());
  return out;
}

std::vector<QuotedCommand> quote_aware_command_views(std::string_view command) {
  std::vector<QuotedCommand> out;
  const auto plain = [&] {
    out.clear();
    for (std::string_view chunk : simple_command_views(command)) out.push_back({chunk, false});
    return out;
  };
  // Most commands hold no quote at all.
  if (std::none_of(command.begin(), command.end(), [](char c) { return c == '\'' || c == '"'; })) return plain();
  const std::size_t n = command.size();
  const auto at = [&](std::size_t i) { return i < n ? command[i] : '\0'; };
  // After these the shell reads more than plain words and quotes: a
  // substitution, an expansion, ANSI-C or locale quoting.
  const auto opens_more = [&](std::size_t i) {
    const char next = at(i + 1);
    return command[i] == '$' && (next == '(' || next == '{' || next == '[' || next == '\'' || next == '"');
  };
  const auto is_separator = [](char c) { return c == '&' || c == '|' || c == ';' || c == '\n'; };
  std::size_t start = 0;
  bool quoted_separator = false;
  const auto emit = [&](std::size_t end) {
    const std::string_view chunk = trim_white_space(command.substr(start, end - start));
    if (!chunk.empty()) out.push_back({chunk, quoted_separator});
    quoted_separator = false;
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = command[i];
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return plain();
      for (std::size_t k = i + 1; k < close; ++k) quoted_separator = quoted_separator || is_separator(command[k]);
      i = close + 1;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < n && command[j] != '"'; ++j) {
        if (command[j] == '\\' || command[j] == '`' || opens_more(j)) return plain();
        quoted_separator = quoted_separator || is_separator(command[j]);
      }
      if (j >= n) return plain();
      i = j + 1;
      continue;
    }
    // A '#' that begins a word begins a comment, in which quotes mean
    // nothing.
    const bool word_start = i == 0 || std::string_view(" \t\n;&|()<>").find(command[i - 1]) != std::string_view::npos;
    if (c == '\\' || c == '`' || opens_more(i) || (c == '#' && word_start) || (c == '<' && at(i + 1) == '<') ||
        (c == '(' && at(i + 1) == '(')) {
      return plain();
    }
    std::size_t sep = 0;
    if (c == '&' || c == '|') {
      sep = at(i + 1) == c ? 2 : 1;
    } else if (c == ';' || c == '\n') {
      sep = 1;
    } else if (c == '\r' && at(i + 1) == '\n') {
      sep = 2;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(i);
    i += sep;
    start = i;
  }
  emit(n);
  return out;
}

std::vector<std::string> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  bool has_word = false;  // characters, or a quoted run (even an empty one)
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      current.append(s.substr(i + 1, end - i - 1));
      has_word = true;
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    if (const std::size_t w = text::white_space_at(s, i); w > 0) {
      if (has_word) words.push_back(std::move(current));
      current.clear();
      has_word = false;
      i += w;
      continue;
    }
    current.push_back(c);
    has_word = true;
    ++i;
  }
  if (has_word) words.push_back(std::move(current));
  return words;
}

std::vector<std::string_view> shell_chunks(std::string_view s) {
  std::vector<std::string_view> chunks;
  // One allocation for the words of a typical command.
  chunks.reserve(8);
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      if (start == std::string_view::npos) start = i;
      const std::size_t close = s.find(c, i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t w = byte < 0x80 ? (c == ' ' || (byte >= 0x09 && byte <= 0x0D)) : text::white_space_at(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) chunks.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) chunks.push_back(s.substr(start));
  return chunks;
}

namespace {

// Substitutions nested deeper than this inside one another are not
// delimited; the command is then unreadable.
constexpr unsigned kMaxNesting = 32;
constexpr std::size_t kMaxSubstitutions = 256;

bool is_shell_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The characters that open or close something in shell code: quotes,
// escapes, substitutions, redirections (process substitutions and here-
// documents), line ends (here-document bodies) and comments.
bool is_special(char c) {
  switch (c) {
    case '\\':
    case '\n':
    case '\'':
    case '"':
    case '`':
    case '$':
    case '<':
    case '>':
    case '#':
      return true;
    default:
      return false;
  }
}
bool is_shell_meta(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// Reads a command line the way the shell delimits its quotes and
// substitutions, without expanding anything. Each reader returns false
// when what it reads cannot be delimited with certainty.
class SubstitutionScanner {
 public:
  explicit SubstitutionScanner(std::string_view s) : s_(s) {}

  SubstitutionScan run() {
    std::size_t end = 0;
    if (!code(0, false, true, 0, end)) out_.unreadable = true;
    return std::move(out_);
  }

 private:
  struct HereDoc {
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
  };

  std::string_view s_;
  SubstitutionScan out_;

  // A command line with very many substitutions is not taken apart one by
  // one; it is unreadable.
  void record_command(std::string body) {
    if (out_.commands.size() >= kMaxSubstitutions) {
      out_.unreadable = true;
      return;
    }
    out_.commands.push_back(std::move(body));
  }

  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  bool escaped_code_at(std::size_t i) const { return at(i) == '`' || (at(i) == '$' && at(i + 1) == '('); }

  void note_quoted(std::string_view text) {
    if (text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos) {
      out_.quoted_code = true;
    }
  }

  bool starts_keyword(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word &&
           (i + word.size() == s_.size() || is_shell_blank(s_[i + word.size()]) || is_shell_meta(s_[i + word.size()]));
  }

  // Shell code from `pos` to the end of the text or, `in_paren`, to the
  // ")" that closes a substitution (its position goes to `end`). Only
  // `record` code lists the substitutions it meets.
  bool code(std::size_t pos, bool in_paren, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    const std::size_t n = s_.size();
    std::vector<HereDoc> docs;
    int parens = 0;
    bool word_start = true;
    std::size_t i = pos;
    while (i < n) {
      const char c = s_[i];
      if (!in_paren && !is_special(c)) {
        // Outside a substitution only the characters above count; a run of
        // others is passed in one step, remembering how it ends.
        std::size_t j = i + 1;
        while (j < n && !is_special(s_[j])) ++j;
        word_start = is_shell_blank(s_[j - 1]) || is_shell_meta(s_[j - 1]);
        i = j;
        continue;
      }
      bool next_word_start = false;
      std::size_t close = 0;
      switch (c) {
        case '\\':
          if (escaped_code_at(i + 1)) out_.quoted_code = true;
          i += 2;
          break;
        case '\n':
          ++i;
          if (!docs.empty()) {
            if (!here_doc_bodies(i, docs, record, level)) return false;
            docs.clear();
          }
          next_word_start = true;
          break;
        case '\'': {
          close = s_.find('\'', i + 1);
          if (close == std::string_view::npos) return false;
          note_quoted(s_.substr(i + 1, close - i - 1));
          i = close + 1;
          break;
        }
        case '"':
          if (!expanding(i + 1, n, true, record, level + 1, close)) return false;
          i = close + 1;
          break;
        case '`':
          if (!backquoted(i, record, level + 1, close)) return false;
          i = close + 1;
          break;
        case '$':
          if (at(i + 1) == '\'') {
            std::size_t j = i + 2;
            while (j < n && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
            if (j >= n) return false;
            note_quoted(s_.substr(i + 2, j - i - 2));
            i = j + 1;
          } else if (at(i + 1) == '(') {
            if (!dollar_paren(i, record, level + 1, close)) return false;
            i = close + 1;
          } else {
            ++i;
          }
          break;
        case '<':
        case '>':
          if (c == '<' && at(i + 1) == '<' && at(i + 2) == '<') {
            i += 3;  // a here-string: an ordinary word follows
          } else if (c == '<' && at(i + 1) == '<') {
            HereDoc doc;
            if (!here_doc_word(i + 2, doc, i)) return false;
            docs.push_back(std::move(doc));
          } else if (at(i + 1) == '(') {
            if (!code(i + 2, true, false, level + 1, close)) return false;
            if (record) record_command(std::string(s_.substr(i + 2, close - i - 2)));
            i = close + 1;
          } else {
            ++i;
          }
          next_word_start = true;
          break;
        case '#':
          if (word_start) {
            // A comment runs to the end of the line; nothing in it runs.
            const std::size_t nl = s_.find('\n', i);
            i = nl == std::string_view::npos ? n : nl;
          } else {
            ++i;
          }
          break;
        default:
          if (in_paren) {
            // The shell ends a substitution at the ")" that balances it;
            // the bare ")" of a case pattern would end it early here.
            if (word_start && starts_keyword(i, "case")) out_.unreadable = true;
            if (c == '(') ++parens;
            if (c == ')') {
              if (parens == 0) {
                end = i;
                return docs.empty();
              }
              --parens;
            }
          }
          next_word_start = is_shell_blank(c) || is_shell_meta(c);
          ++i;
          break;
      }
      word_start = next_word_start;
    }
    if (in_paren) return false;
    end = n;
    return true;
  }

  // Text in which only $( ), backquotes and backslashes count: the inside
  // of double quotes (to the closing quote when `to_quote`), a here-
  // document body and an arithmetic expression (to `to`).
  bool expanding(std::size_t pos, std::size_t to, bool to_quote, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    std::size_t i = pos;
    while (i < to) {
      const char c = s_[i];
      std::size_t close = 0;
      if (c == '\\') {
        if (escaped_code_at(i + 1)) out_.quoted_code = true;
        i += 2;
      } else if (c == '"' && to_quote) {
        end = i;
        return true;
      } else if (c == '`') {
        if (!backquoted(i, record, level + 1, close) || close >= to) return false;
        i = close + 1;
      } else if (c == '$' && at(i + 1) == '(') {
        if (!dollar_paren(i, record, level + 1, close) || close >= to) return false;
        i = close + 1;
      } else {
        ++i;
      }
    }
    end = to;
    return !to_quote;
  }

  // A backquoted command from the backquote at `pos` to the next one that
  // is not escaped; inside, a backslash before ` \ or $ stands for that
  // character.
  bool backquoted(std::size_t pos, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    const std::size_t n = s_.size();
    std::string body;
    std::size_t i = pos + 1;
    while (i < n && s_[i] != '`') {
      if (s_[i] == '\\' && i + 1 < n && (s_[i + 1] == '`' || s_[i + 1] == '\\' || s_[i + 1] == '$')) {
        if (record) body.push_back(s_[i + 1]);
        i += 2;
        continue;
      }
      if (record) body.push_back(s_[i]);
      ++i;
    }
    if (i >= n) return false;
    end = i;
    if (record) record_command(std::move(body));
    return true;
  }

  // "$(" at `pos`: a command substitution, or an arithmetic expansion when
  // the text is "$((" and its first "(" closes at the very end.
  bool dollar_paren(std::size_t pos, bool record, unsigned level, std::size_t& end) {
    std::size_t close = 0;
    if (!code(pos + 2, true, false, level, close)) return false;
    end = close;
    if (!record) return true;
    std::string_view body = s_.substr(pos + 2, close - pos - 2);
    std::size_t inner_close = 0;
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')' &&
        code(pos + 3, true, false, level + 1, inner_close) && inner_close == close - 1) {
      // Arithmetic: its text is expanded as in double quotes, so what it
      // holds in $( ) or backquotes runs, even inside single quotes.
      std::size_t ignored = 0;
      return expanding(pos + 3, close - 1, false, true, level + 1, ignored);
    }
    const std::string_view trimmed = trim_white_space(body);
    if (trimmed.starts_with('<') && !trimmed.starts_with("<<") && !trimmed.starts_with("<(")) {
      // $(< file) reads the file.
      record_command("cat " + std::string(trimmed.substr(1)));
    } else {
      record_command(std::string(body));
    }
    return true;
  }

  // The delimiter word of a here-document, from just after "<<"; `next`
  // is set past it.
  bool here_doc_word(std::size_t pos, HereDoc& doc, std::size_t& next) const {
    const std::size_t n = s_.size();
    std::size_t i = pos;
    if (at(i) == '-') {
      doc.strip_tabs = true;
      ++i;
    }
    while (i < n && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    while (i < n && !is_shell_blank(s_[i]) && !is_shell_meta(s_[i])) {
      const char c = s_[i];
      if (c == '\'' || c == '"') {
        const std::size_t close = s_.find(c, i + 1);
        if (close == std::string_view::npos) return false;
        doc.delimiter.append(s_.substr(i + 1, close - i - 1));
        doc.quoted = true;
        i = close + 1;
      } else if (c == '\\') {
        doc.quoted = true;
        if (i + 1 < n) doc.delimiter.push_back(s_[i + 1]);
        i += 2;
      } else {
        doc.delimiter.push_back(c);
        ++i;
      }
    }
    next = std::min(i, n);
    return !doc.delimiter.empty() || doc.quoted;
  }

  // The bodies of the here-documents opened on the line that just ended,
  // one after the other from `i`, each up to its delimiter line (or the
  // end of the text). A body whose delimiter was not quoted is expanded.
  bool here_doc_bodies(std::size_t& i, const std::vector<HereDoc>& docs, bool record, unsigned level) {
    const std::size_t n = s_.size();
    for (const HereDoc& doc : docs) {
      const std::size_t body_start = i;
      std::size_t body_end = n;
      std::size_t after = n;
      while (i < n) {
        const std::size_t nl = s_.find('\n', i);
        const std::size_t line_end = nl == std::string_view::npos ? n : nl;
        std::string_view line = s_.substr(i, line_end - i);
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == doc.delimiter) {
          body_end = i;
          after = nl == std::string_view::npos ? n : nl + 1;
          break;
        }
        i = nl == std::string_view::npos ? n : nl + 1;
      }
      if (doc.quoted) {
        note_quoted(s_.substr(body_start, body_end - body_start));
      } else {
        std::size_t ignored = 0;
        if (!expanding(body_start, body_end, false, record, level + 1, ignored)) return false;
      }
      i = after;
    }
    return true;
  }
};

}  // namespace

SubstitutionScan find_substitutions(std::string_view command) { return SubstitutionScanner(command).run(); }

std::string unquote_word(std::string_view word) {
  if (std::none_of(word.begin(), word.end(), [](char c) { return c == '"' || c == '\'' || c == '\\'; })) {
    return std::string(word);
  }
  std::string w;
  w.reserve(word.size());
  for (char c : word) {
    if (c != '"' && c != '\'') w.push_back(c);
  }
  const bool looks_like_path = contains(w, "/") || w.starts_with("\\\\") || w.starts_with(".\\") ||
                               (w.size() > 1 && w[1] == ':');
  if (looks_like_path) return w;
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '\\') {
      if (i + 1 < w.size()) out.push_back(w[++i]);
      continue;
    }
    out.push_back(w[i]);
  }
  return out;
}

std::string command_name(std::string_view word) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '/' || word[i] == '\\') from = i + 1;
  }
  std::string_view last = word.substr(from);
  // A command glued to the brackets of a sub-shell or group, as in
  // "(rm -rf x)" or "curl x | (sh)", is still that command.
  while (!last.empty() && (last.front() == '(' || last.front() == '{')) last.remove_prefix(1);
  while (!last.empty() && last.back() == ')') last.remove_suffix(1);
  std::string name = lower_case(last);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

namespace {

// Where find_command stands while it steps over the wrappers in front of
// the command.
struct CommandWalk {
  std::span<const std::string> words;
  std::size_t pos = 0;
  Skipped last;
  std::string replace;  // xargs's replace string
  CommandPosition r;

  void skip(std::size_t from, const WrapperOptions& options) {
    last = skip_wrapper_options(words, from, options);
    r.unreadable = r.unreadable || last.unreadable;
    pos = last.pos;
  }
};

// The replace string xargs's options set (-I, -i or --replace, "{}" by
// default), or `current` when they set none.
std::string xargs_replace_string(std::span<const std::string> options, std::string current) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& w = options[i];
    if (w == "-I" && i + 1 < options.size()) {
      current = options[i + 1];
    } else if (w.starts_with("-I") && w.size() > 2) {
      current = w.substr(2);
    } else if (w.starts_with("--replace=")) {
      current = w.substr(10);
    } else if (w == "-i" || w == "--replace") {
      current = "{}";
    } else if (w.starts_with("-i") && w.size() > 2) {
      current = w.substr(2);
    }
  }
  return current;
}

// Steps over the wrapper `name` at the walk's position, or finds the
// command there. True when the command's position is known.
bool step_over_wrapper(CommandWalk& walk, const std::string& name) {
  const std::span<const std::string> words = walk.words;
  const std::size_t n = words.size();
  const auto next_lower = [&]() { return walk.pos + 1 < n ? ascii_lower(words[walk.pos + 1]) : std::string(); };
  switch (wrapper_of(name)) {
    case Wrapper::None:
      walk.r.index = walk.pos;
      if (!walk.replace.empty() && contains(words[walk.pos], walk.replace)) walk.r.unreadable = true;
      return true;
    case Wrapper::Sudo:
      walk.skip(walk.pos + 1, kSudo);
      // -s and -i hand the command to a shell as one line; -e edits the
      // files named, it runs nothing.
      if (walk.last.saw('s', "--shell") || walk.last.saw('i', "--login")) walk.r.reparsed = true;
      if (walk.last.saw('e', "--edit")) {
        walk.r.index = n;
        return true;
      }
      break;
    case Wrapper::Doas:
      walk.skip(walk.pos + 1, kDoas);
      break;
    case Wrapper::Env:
      walk.skip(walk.pos + 1, kEnv);
      while (walk.pos < n && contains(words[walk.pos], "=") && !words[walk.pos].starts_with('-')) ++walk.pos;
      break;
    case Wrapper::Time:
      walk.skip(walk.pos + 1, kTime);
      break;
    case Wrapper::Nohup:
      walk.skip(walk.pos + 1, kNohup);
      break;
    case Wrapper::Command:
      walk.skip(walk.pos + 1, kCommand);
      if (walk.last.saw('v', "") || walk.last.saw('V', "")) {
        walk.r.lookup = true;
        walk.r.index = n;
        return true;
      }
      break;
    case Wrapper::Builtin:
      walk.skip(walk.pos + 1, kBuiltin);
      break;
    case Wrapper::Exec:
      walk.skip(walk.pos + 1, kExec);
      break;
    case Wrapper::Timeout:
      walk.skip(walk.pos + 1, kTimeout);
      if (walk.pos < n) ++walk.pos;  // the duration
      break;
    case Wrapper::Box:
      ++walk.pos;
      break;
    case Wrapper::Wsl:
      walk.skip(walk.pos + 1, kWsl);
      if (!walk.last.saw('e', "--exec")) walk.r.reparsed = true;
      break;
    case Wrapper::Nice:
      walk.skip(walk.pos + 1, kNice);
      break;
    case Wrapper::Ionice:
      walk.skip(walk.pos + 1, kIonice);
      break;
    case Wrapper::Stdbuf:
      walk.skip(walk.pos + 1, kStdbuf);
      break;
    case Wrapper::Setsid:
      walk.skip(walk.pos + 1, kSetsid);
      break;
    case Wrapper::Watch:
      walk.skip(walk.pos + 1, kWatch);
      if (!walk.last.saw('x', "--exec")) walk.r.reparsed = true;
      break;
    case Wrapper::Xargs: {
      const std::size_t from = walk.pos + 1;
      walk.skip(from, kXargs);
      walk.r.input_words = true;
      // The replace string of -I (or -i, "{}" by default) stands for a
      // line of the input: a command word that holds it is named by the
      // input.
      walk.replace =
          xargs_replace_string(words.subspan(from, walk.pos > from ? walk.pos - from : 0), std::move(walk.replace));
      break;
    }
    case Wrapper::PackageRunner:
      walk.skip(walk.pos + 1, kPackageRunner);
      break;
    case Wrapper::PackageManager: {
      // "pnpm dlx", "npm exec" and the like run a package; the tool
      // alone, or with another subcommand, is the command.
      const std::string sub = next_lower();
      const bool runs = sub == "dlx" || (sub == "exec" && (name == "pnpm" || name == "npm"));
      if (!runs) {
        walk.r.index = walk.pos;
        return true;
      }
      walk.skip(walk.pos + 2, kPackageRunner);
      break;
    }
    case Wrapper::Runas:
      ++walk.pos;
      while (walk.pos < n && words[walk.pos].starts_with('/')) ++walk.pos;
      break;
    case Wrapper::Start:
      ++walk.pos;
      while (walk.pos < n && (words[walk.pos].starts_with('/') || words[walk.pos].empty())) ++walk.pos;
      break;
    case Wrapper::Runner:
      walk.skip(walk.pos + 1, kRunner);
      walk.pos = std::min(walk.pos + runner_operands(name), n);
      // sg hands its command to a shell as one line.
      if (name == "sg") walk.r.reparsed = true;
      break;
    case Wrapper::Su:
      walk.skip(walk.pos + 1, kSu);
      // su's first operand is the user, and what follows goes to the
      // shell; runuser -u takes the command itself.
      if (walk.pos < n && !walk.last.saw('u', "--user")) {
        walk.r.unreadable = walk.r.unreadable || walk.pos + 1 < n;
        ++walk.pos;
      }
      // Without a command the shell reads its commands from the input.
      if (walk.pos >= n) walk.r.unreadable = true;
      break;
    case Wrapper::Parallel:
      // GNU parallel joins its command words into a line for a shell;
      // without a command it runs the lines it reads or the arguments
      // after ":::" as commands, which cannot be read here.
      walk.skip(walk.pos + 1, kRunner);
      walk.r.reparsed = true;
      walk.r.input_words = true;
      if (walk.pos >= n || words[walk.pos].starts_with(":::")) {
        walk.r.unreadable = true;
        walk.r.index = n;
        return true;
      }
      break;
  }
  return false;
}

}  // namespace

CommandPosition find_command(std::span<const std::string> words) {
  CommandWalk walk{words};
  const std::size_t n = words.size();
  std::size_t& pos = walk.pos;
  while (pos < n) {
    if (is_grammar_word(words[pos])) {
      ++pos;
      continue;
    }
    // "case WORD in" opens the arms whose commands follow; "in" may also
    // begin a line of its own. The patterns of an arm are read by the
    // classifier, which sees where they end.
    if (words[pos] == "case") {
      pos = std::min(pos + 2, n);
      if (pos < n && words[pos] == "in") ++pos;
      continue;
    }
    if (words[pos] == "in") {
      ++pos;
      continue;
    }
    // "coproc cmd", "coproc { ...; }" and "coproc NAME { ...; }" run the
    // command in the background; a name is only taken before a compound
    // command.
    if (words[pos] == "coproc") {
      ++pos;
      if (pos + 1 < n && is_identifier(words[pos]) && (words[pos + 1].starts_with('{') || words[pos + 1].starts_with('('))) {
        ++pos;
      }
      continue;
    }
    if (step_over_wrapper(walk, command_name(words[pos]))) return walk.r;
  }
  walk.r.index = n;
  return walk.r;
}

std::size_t command_index(std::span<const std::string> words) { return find_command(words).index; }

bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool is_switch(std::string_view word) {
  if (word.starts_with('-')) return true;
  if (!word.starts_with('/') || word.size() < 2 || word.size() > 3) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(word[i]))) return false;
  }
  return true;
}

bool is_path_arg(std::string_view word) {
  return !is_option(word) && (text::char_count(word) > 3 || !word.starts_with('/'));
}

std::vector<std::string> path_args(std::span<const std::string> words, std::size_t skip) {
  std::vector<std::string> out;
  std::size_t seen = 0;
  for (const std::string& w : words) {
    if (!is_path_arg(w)) continue;
    if (seen++ < skip) continue;
    out.push_back(w);
  }
  return out;
}

std::size_t next_non_switch(std::span<const std::string> words, std::size_t from) {
  while (from < words.size() && is_switch(words[from])) ++from;
  return std::min(from, words.size());
}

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
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // Quotes and backslashes inside a name (f\ind, fi''nd) vanish before it
  // runs, so they are passed over while comparing: each name is tried only
  // where its first letter stands, in one pass over the line.
  const auto skipped = [](char c) { return c == '\\' || c == '\'' || c == '"'; };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = lower(line[i]);
    if (c != 'f' && c != 'l' && c != 't' && c != 'd' && c != 'g') continue;
    for (std::string_view name : kFinders) {
      if (name.front() != c) continue;
      std::size_t k = 1;
      std::size_t at = i + 1;
      while (k < name.size() && at < line.size()) {
        if (skipped(line[at])) {
          ++at;
        } else if (lower(line[at]) == name[k]) {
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
  if (depth > kFlowDepth || !may_find_files(line)) return flow;
  // The names a substitution prints become words of the step it stands
  // in (the last step that begins at or before it).
  std::vector<std::vector<std::string>> substituted(views.size());
  if (contains(line, "$(") || contains(line, "`") || contains(line, "<(") || contains(line, ">(")) {
    // The bodies come in the order they stand in the line, so the search
    // for each and for its step goes on from where the last one ended.
    std::size_t from = 0;
    std::size_t step = 0;
    for (const std::string& body : find_substitutions(line).commands) {
      const std::size_t at = line.find(body, from);
      if (at == std::string_view::npos) continue;
      from = at + 1;
      while (step + 1 < views.size() && static_cast<std::size_t>(views[step + 1].data() - line.data()) <= at) ++step;
      const std::vector<std::string> names = line_flow(body, depth + 1, simple_command_views(body)).names_out;
      if (!names.empty() && !views.empty()) add_roots(substituted[step], names);
    }
  }
  bool moved = false;
  std::vector<std::string> piped;
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A step of the line itself that finds nothing and is handed no names
    // passes none on; inside a substitution its folder change still counts.
    if (depth == 0 && piped.empty() && substituted[i].empty() && !may_find_files(views[i])) continue;
    // The words as the shell runs them, as the classifier reads them:
    // f\ind and "find" are find.
    std::vector<std::string> words;
    for (std::string_view chunk : shell_chunks(step_text(views[i]))) {
      words.push_back(unquote_word(text::strip_quotes(chunk)));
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
    if (!piped.empty()) add_roots(reads_input_as_text(words, ci, name) ? out : reads, piped);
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
  for (std::size_t i = 0; i < views.size(); ++i) {
    // The cut at every '|' and '&' also falls inside the operators >| and
    // >& (echo x >| ~/.bashrc): a command that ends in '>' right before
    // such a cut has its target at the start of the next piece, so the
    // two are read together.
    const std::size_t begin = static_cast<std::size_t>(views[i].data() - command.data());
    const std::size_t end = begin + views[i].size();
    const bool cut_operator = views[i].ends_with('>') && end < command.size() &&
                              (command[end] == '|' || command[end] == '&') &&
                              (end + 1 >= command.size() || command[end + 1] != command[end]);
    if (cut_operator && i + 1 < views.size()) {
      const std::size_t next_end = static_cast<std::size_t>(views[i + 1].data() - command.data()) + views[i + 1].size();
      reading.targets.push_back(write_targets(command.substr(begin, next_end - begin)));
    } else {
      reading.targets.push_back(write_targets(views[i]));
    }
  }
  reading.found_roots = line_flow(command, 0, views, &reading.targets).reads;
  return reading;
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
  // command's own targets below still count.
  if (auto found = redirect_pattern().find_all(simple_command)) {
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
  std::vector<std::string> args;
  for (std::size_t i = next_non_switch(words, ci + 1); i < words.size(); i = next_non_switch(words, i + 1)) {
    args.push_back(words[i]);
  }
  const auto word_after = [&](std::initializer_list<std::string_view> options) {
    std::vector<std::string> found;
    for (std::size_t i = ci + 1; i + 1 < words.size(); ++i) {
      const std::string lowered = ascii_lower(words[i]);
      if (in_list(lowered, options)) found.push_back(words[i + 1]);
    }
    return found;
  };

  if (name == "tee") {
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
    if (in_place) targets.insert(targets.end(), args.begin(), args.end());
  } else if (in_list(name, {"cp", "mv", "copy", "move", "ren", "rename", "ln", "xcopy", "robocopy", "install",
                            "copy-item", "move-item", "rsync"})) {
    if (args.size() >= 2) targets.push_back(args.back());
    for (std::string& w : word_after({"-destination"})) targets.push_back(std::move(w));
  } else if (in_list(name, {"out-file", "set-content", "add-content", "new-item", "sc", "ac", "ni"})) {
    std::vector<std::string> named = word_after({"-filepath", "-path", "-literalpath"});
    if (named.empty() && !args.empty()) named.push_back(args.front());
    for (std::string& w : named) targets.push_back(std::move(w));
  }
  for (std::string& w : output_targets(words, ci)) targets.push_back(std::move(w));
  return targets;
}
}  // namespace

std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view chunk : text::split_white_space(command)) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= chunk.size(); ++i) {
      if (i == chunk.size() || chunk[i] == ';' || chunk[i] == '&' || chunk[i] == '>' || chunk[i] == '|') {
        if (i > start) out.emplace_back(chunk.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

std::optional<std::string> resolve_cd_target(std::optional<std::string_view> current, std::string_view target,
                                             std::optional<std::string_view> home_folder) {
  const std::string_view stripped = text::strip_quotes(trim_white_space(target));
  if (stripped.empty() || stripped == "-" || stripped.find_first_of("$%`*") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string t(stripped);
  std::replace(t.begin(), t.end(), '\\', '/');
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string joined;
  if (t == "~" || t.starts_with("~/")) {
    if (!home_folder) return std::nullopt;
    joined = std::string(*home_folder) + t.substr(1);
    std::replace(joined.begin(), joined.end(), '\\', '/');
  } else if (t.starts_with('~')) {
    // Another account's home folder (~ann) or a folder the shell remembers
    // (~-, ~+2): not a folder below the current one.
    return std::nullopt;
  } else if (t.size() >= 2 && t[0] == '/' && is_ascii_letter(t[1]) && (t.size() == 2 || t[2] == '/')) {
    // /c/Users is how Unix-style shells on Windows write C:\Users.
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(t[1])));
    joined = std::string(1, drive) + ":" + t.substr(2);
    if (joined.size() == 2) joined += "/";
  } else if (t.starts_with('/')) {
    return std::nullopt;
  } else if (!(t.size() > 1 && t[1] == ':')) {
    if (!current) return std::nullopt;
    std::string base(*current);
    std::replace(base.begin(), base.end(), '\\', '/');
    while (!base.empty() && base.back() == '/') base.pop_back();
    joined = base + "/" + t;
  } else {
    joined = t;
  }
  std::string out = normalize_parts(joined);
  if (out.size() == 2 && out[1] == ':') out += "/";
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

FolderVerdict command_leaves_project(std::string_view command, std::string_view working_folder,
                                     std::optional<std::string_view> home_folder) {
  FolderVerdict v;
  v.start_folder = std::string(working_folder);
  const auto elsewhere = [&](std::string note) {
    FolderVerdict e;
    e.start_folder = std::string(working_folder);
    e.run_folder = std::string(working_folder);
    e.note = std::move(note);
    e.elsewhere = true;
    return e;
  };

  // Every folder change read below names one of these verbs in its text:
  // the two searches as written, and the word test once quotes are taken
  // out. A plain ASCII command with no quote (which could join c"d" into
  // one word), no character that builds a word, and none of the verbs stays
  // where it started, without the searches.
  if (command.find_first_of("\"'") == std::string_view::npos &&
      command.find_first_of(kWordBuilders) == std::string_view::npos &&
      text::surely_lacks(command,
                         {"cd", "chdir", "pushd", "popd", "set-location", "sl", "push-location", "pop-location"}, true)) {
    v.run_folder = std::string(working_folder);
    return v;
  }

  std::optional<std::string> current;
  if (!working_folder.empty()) current = std::string(working_folder);
  std::string_view rest = command;
  for (int step = 0; step < 9; ++step) {
    auto m = leading_cd_pattern().find(rest);
    if (!m) return elsewhere("another folder");  // no answer: do not guess
    if (!m->has_value()) break;
    const RegexMatch& match = **m;
    const bool has_target = match.has(1);
    const std::string target = has_target ? std::string(match.group(rest, 1)) : std::string("~");
    std::optional<std::string> next = resolve_cd_target(current, target, home_folder);
    if (!next) {
      return elsewhere(has_target ? std::string(text::strip_quotes(target)) : std::string("another folder"));
    }
    current = std::move(next);
    // What follows is read from its first word, so a tenth step at the
    // start is seen by the later-step test below.
    rest = trim_white_space(rest.substr(match.end()));
  }
  auto later = later_cd_pattern().test(rest);
  if (!later || *later || later_folder_change(rest)) return elsewhere("another folder");
  v.run_folder = current.value_or(std::string());
  return v;
}

}  // namespace korva

namespace korva {
namespace {

// Brace expansion is followed this far: more words from one word, or
// braces inside braces deeper than this, make the word unreadable.
constexpr std::size_t kMaxBraceWords = 64;
constexpr unsigned kMaxBraceNesting = 8;

// The end of the quoted run or escape that starts at `i`, or `i` itself
// when nothing starts there. A run left open reaches the end of the word.
std::size_t skip_quoted(std::string_view w, std::size_t i) {
  const char c = w[i];
  if (c == '\\') return std::min(i + 2, w.size());
  if (c == '\'') {
    const std::size_t close = w.find('\'', i + 1);
    return close == std::string_view::npos ? w.size() : close + 1;
  }
  if (c == '"') {
    std::size_t j = i + 1;
    while (j < w.size() && w[j] != '"') j += w[j] == '\\' ? 2 : 1;
    return std::min(j + 1, w.size());
  }
  if (c == '$' && i + 1 < w.size() && w[i + 1] == '{') {
    // A parameter expansion: its braces are not a brace expansion.
    unsigned depth = 0;
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (w[j] == '\\') {
        ++j;
      } else if (w[j] == '{') {
        ++depth;
      } else if (w[j] == '}' && --depth == 0) {
        return j + 1;
      }
    }
    return w.size();
  }
  return i;
}

struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> commas;  // top-level commas inside the group
};

// One end of a sequence expression: a whole number or a single letter.
struct SequenceEnd {
  long long number = 0;
  bool letter = false;
  std::size_t width = 0;  // the zero-padded width, 0 when not padded
};

std::optional<SequenceEnd> sequence_end(std::string_view s) {
  if (s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]))) return SequenceEnd{s[0], true, 0};
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  long long v = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    v = v * 10 + (s[j] - '0');
  }
  const bool padded = s.size() - i > 1 && s[i] == '0';
  return SequenceEnd{s[0] == '-' ? -v : v, false, padded ? s.size() : 0};
}

// The words of a sequence expression "a..b" or "a..b..step"; none when the
// text is not one (the shell then keeps the braces), an empty list in
// `too_many` when it makes more words than followed.
std::optional<std::vector<std::string>> sequence_words(std::string_view body, bool& too_many) {
  const std::size_t dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view rest = body.substr(dots + 2);
  const std::size_t dots2 = rest.find("..");
  const auto first = sequence_end(body.substr(0, dots));
  const auto last = sequence_end(rest.substr(0, dots2));
  if (!first || !last || first->letter != last->letter) return std::nullopt;
  long long step = 1;
  if (dots2 != std::string_view::npos) {
    const auto s = sequence_end(rest.substr(dots2 + 2));
    if (!s || s->letter) return std::nullopt;
    step = s->number < 0 ? -s->number : s->number;
    if (step == 0) step = 1;
  }
  const long long span = first->number <= last->number ? last->number - first->number : first->number - last->number;
  if (span / step + 1 > static_cast<long long>(kMaxBraceWords)) {
    too_many = true;
    return std::vector<std::string>{};
  }
  const std::size_t width = std::max(first->width, last->width);
  std::vector<std::string> out;
  const long long dir = first->number <= last->number ? step : -step;
  for (long long v = first->number, k = 0; k <= span / step; v += dir, ++k) {
    if (first->letter) {
      out.emplace_back(1, static_cast<char>(v));
      continue;
    }
    std::string digits = std::to_string(v < 0 ? -v : v);
    const std::size_t sign = v < 0 ? 1 : 0;
    if (width > digits.size() + sign) digits.insert(0, width - digits.size() - sign, '0');
    out.push_back(v < 0 ? "-" + digits : digits);
  }
  return out;
}

// The first group in the word the shell expands, from `from`, with the
// words it stands for; none when the word holds none.
struct FoundGroup {
  BraceGroup group;
  std::vector<std::string> alternatives;
  bool too_many = false;
};

std::optional<FoundGroup> first_brace_group(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    if (const std::size_t end = skip_quoted(w, i); end != i) {
      i = end;
      continue;
    }
    if (w[i] != '{') {
      ++i;
      continue;
    }
    // The matching close at the same level, noting the commas of this level.
    BraceGroup g;
    g.open = i;
    unsigned depth = 1;
    std::size_t j = i + 1;
    while (j < w.size() && depth > 0) {
      if (const std::size_t end = skip_quoted(w, j); end != j) {
        j = end;
        continue;
      }
      if (w[j] == '{') ++depth;
      if (w[j] == '}' && --depth == 0) break;
      if (w[j] == ',' && depth == 1) g.commas.push_back(j);
      ++j;
    }
    if (depth == 0) {
      g.close = j;
      FoundGroup found;
      found.group = g;
      if (!g.commas.empty()) {
        std::size_t start = g.open + 1;
        for (std::size_t c : g.commas) {
          found.alternatives.emplace_back(w.substr(start, c - start));
          start = c + 1;
        }
        found.alternatives.emplace_back(w.substr(start, g.close - start));
        if (found.alternatives.size() > kMaxBraceWords) found.too_many = true;
        return found;
      }
      if (auto seq = sequence_words(w.substr(g.open + 1, g.close - g.open - 1), found.too_many)) {
        found.alternatives = std::move(*seq);
        return found;
      }
    }
    ++i;
  }
  return std::nullopt;
}

bool expand_into(std::string_view w, unsigned depth, std::vector<std::string>& out) {
  if (w.find('{') == std::string_view::npos) {
    if (!w.empty()) out.emplace_back(w);
    return out.size() <= kMaxBraceWords;
  }
  std::optional<FoundGroup> found = first_brace_group(w);
  if (!found) {
    if (!w.empty()) out.emplace_back(w);
    return out.size() <= kMaxBraceWords;
  }
  if (found->too_many || depth >= kMaxBraceNesting) return false;
  const std::string_view prefix = w.substr(0, found->group.open);
  const std::string_view suffix = w.substr(found->group.close + 1);
  for (const std::string& alt : found->alternatives) {
    std::string next;
    next.reserve(prefix.size() + alt.size() + suffix.size());
    next.append(prefix).append(alt).append(suffix);
    if (!expand_into(next, depth + 1, out)) return false;
  }
  return true;
}

}  // namespace

bool has_brace_expansion(std::string_view word) {
  return word.find('{') != std::string_view::npos && first_brace_group(word).has_value();
}

std::optional<std::vector<std::string>> expand_braces(std::string_view word) {
  std::vector<std::string> out;
  if (!expand_into(word, 0, out)) return std::nullopt;
  return out;
}

std::optional<std::string> expand_braces_in_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t total = 0;
  for (std::string_view chunk : shell_chunks(line)) {
    std::optional<std::vector<std::string>> words = expand_braces(chunk);
    if (!words) return std::nullopt;
    total += words->size();
    if (total > 4 * kMaxBraceWords) return std::nullopt;
    for (const std::string& w : *words) {
      if (!out.empty()) out.push_back(' ');
      out.append(w);
    }
  }
  return out;
}

}  // namespace korva
