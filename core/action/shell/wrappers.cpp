// Stepping over what stands in front of the real command: shell grammar
// words, variables set for the command, and wrappers such as sudo, env,
// timeout, xargs or npx, read with the options their own parsers take.

#include "core/action/shell/wrappers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/line_memo.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"

namespace korva {
namespace {

using text::contains;

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The bytes of a shell variable's name: ASCII letters, digits and '_'.
bool name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool name_start(char c) { return name_byte(c) && !(c >= '0' && c <= '9'); }

bool is_identifier(std::string_view word) {
  if (word.empty() || !name_start(word[0])) return false;
  return std::all_of(word.begin(), word.end(), name_byte);
}

// Words of shell grammar that stand where a command would: opening a group
// or sub-shell, negating, a keyword of if/while/for, or a variable set for
// the command that follows. The command behind them is the real one.
bool is_grammar_word(std::string_view word) {
  if (word.size() <= 5 && in_list(word, {"(", "((", "{", "!", "if", "then", "else", "elif", "do", "while", "until"})) {
    return true;
  }
  // NAME=value or NAME+=value in front of a command.
  std::size_t i = 0;
  if (word.empty() || !name_start(word[0])) return false;
  while (i < word.size() && name_byte(word[i])) ++i;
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
  // Sorted when compiled, so that a name is found in a few comparisons.
  static constexpr auto kSorted = [] {
    std::array<std::pair<std::string_view, Wrapper>, std::size(kWrappers)> sorted{};
    std::copy(std::begin(kWrappers), std::end(kWrappers), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return sorted;
  }();
  static_assert(std::adjacent_find(kSorted.begin(), kSorted.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }) == kSorted.end(),
                "each wrapper is named once");
  const auto found = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                                      [](const auto& row, std::string_view key) { return row.first < key; });
  return found != kSorted.end() && found->first == name ? found->second : Wrapper::None;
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

bool listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Steps over a wrapper of the programs table at the walk's position: its
// subcommand, its options (with the command lines some of them hold) and
// its operands. False when the row does not apply (another subcommand),
// so that the name is the command.
bool step_over_listed_wrapper(CommandWalk& walk, const ProgramWrapper& row) {
  const std::span<const std::string> words = walk.words;
  const std::size_t n = words.size();
  std::size_t pos = walk.pos + 1;
  const auto skip_options = [&] {
    while (pos < n) {
      const std::string& w = words[pos];
      if (w.size() < 2 || w[0] != '-') return;
      const std::size_t eq = w.find('=');
      const std::string_view bare = std::string_view(w).substr(0, eq);
      if (listed(row.rest_opts, bare) && eq == std::string::npos) {
        ++pos;
        return;
      }
      if (listed(row.line_opts, bare)) {
        if (eq != std::string::npos) {
          walk.r.command_lines.push_back({pos, true});
          ++pos;
        } else if (pos + 1 < n) {
          walk.r.command_lines.push_back({pos + 1, false});
          pos += 2;
        } else {
          ++pos;
        }
        continue;
      }
      if (listed(row.value_opts, bare)) {
        pos += eq == std::string::npos ? 2 : 1;
        continue;
      }
      // A cluster of one-letter options: a letter that takes a value ends
      // it, and one that names a command line or the command does too.
      if (w[1] != '-' && eq == std::string::npos && w.size() > 2) {
        bool ended = false;
        for (std::size_t k = 1; k < w.size() && !ended; ++k) {
          const std::string letter = std::string("-") + w[k];
          const bool last = k + 1 == w.size();
          if (listed(row.rest_opts, letter)) {
            walk.r.unreadable = walk.r.unreadable || !last;
            ended = true;
            pos += 1;
            return;
          }
          if (listed(row.line_opts, letter) || listed(row.value_opts, letter)) {
            if (listed(row.line_opts, letter)) walk.r.unreadable = true;
            pos += last ? 2 : 1;
            ended = true;
          }
        }
        if (!ended) ++pos;
        continue;
      }
      // An option the row does not know: whether it takes a value cannot
      // be told, so what follows cannot be read with certainty.
      walk.r.unreadable = true;
      ++pos;
    }
  };
  if (!row.sub.empty()) {
    skip_options();
    if (pos >= n || !listed(row.sub, ascii_lower(words[pos]))) return false;
    ++pos;
  }
  skip_options();
  if (row.operands > 0) {
    pos = std::min(n, pos + row.operands);
    skip_options();
  }
  if (row.detached) walk.r.detached = true;
  if (row.reparsed) walk.r.reparsed = true;
  if (!row.command_words) {
    // Only what the options name runs; a command after rest_opts is the
    // exception, and the walk goes on there.
    const bool rest_given = pos > walk.pos + 1 && listed(row.rest_opts, words[pos - 1]);
    if (!rest_given) pos = n;
  }
  walk.pos = std::min(pos, n);
  if (walk.pos >= n) walk.r.index = n;
  return true;
}

// Steps over the wrapper `name` at the walk's position, or finds the
// command there. True when the command's position is known.
bool step_over_wrapper(CommandWalk& walk, const std::string& name) {
  const std::span<const std::string> words = walk.words;
  const std::size_t n = words.size();
  const auto next_lower = [&]() { return walk.pos + 1 < n ? ascii_lower(words[walk.pos + 1]) : std::string(); };
  switch (wrapper_of(name)) {
    case Wrapper::None:
      if (const ProgramWrapper* row = program_wrapper(name)) {
        if (step_over_listed_wrapper(walk, *row)) break;
      }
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
      const bool runs = sub == "dlx" || sub == "exec" || (sub == "x" && (name == "bun" || name == "npm"));
      if (!runs) {
        walk.r.index = walk.pos;
        return true;
      }
      walk.skip(walk.pos + 2, kPackageRunner);
      // bun exec runs its words as one line of its own shell.
      if (sub == "exec" && name == "bun") walk.r.reparsed = true;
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
      // Options may stand after the operand as well (flock FILE -c LINE);
      // they are not followed either.
      if (runner_operands(name) > 0) walk.skip(walk.pos, kRunner);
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

CommandPosition find_command_afresh(std::span<const std::string> words) {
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

}  // namespace

CommandPosition find_command(std::span<const std::string> words) {
  if (!line_memo_enabled() || line_memo::words_size(words) > kLineMemoLongest) return find_command_afresh(words);
  thread_local line_memo::Memo<std::vector<std::string>, CommandPosition> memo;
  const std::size_t hash = line_memo::hash_words(words);
  if (const CommandPosition* known = memo.find(hash, words)) return *known;
  CommandPosition position = find_command_afresh(words);
  memo.put(hash, words, position);
  return position;
}

std::size_t command_index(std::span<const std::string> words) { return find_command(words).index; }

}  // namespace korva
