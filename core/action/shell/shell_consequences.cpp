#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include "core/action/claude_code.hpp"
#include "core/action/key_shape.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/shell/braces.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/consequence_parts.hpp"
#include "core/action/shell/data_paths.hpp"
#include "core/action/shell/line_values.hpp"
#include "core/action/shell/path_words.hpp"
#include "core/action/shell/reading_budget.hpp"
#include "core/action/shell/line_scan.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

// What a shell tool call does beyond its verb: the classes of the paths it
// writes, removes and reads, the guard's own places and processes, the
// places that make something run later, the addresses it calls and the
// values it carries.

namespace korva::tool_parts {
namespace {

using text::contains;

// A search that runs out of its work bound counts as a match: each of these
// patterns marks something to be careful about, so no answer must not read
// as harmless.
bool matches(const Regex& re, std::string_view subject) { return re.test(subject).value_or(true); }

const Regex& agent_config_pattern() {
  static const Regex re(
      "(?i)(\\bopenclaw(\\.exe|\\.mjs)?\\s+(plugins\\s+(disable|uninstall|remove|install|enable)|hooks\\s+(disable|"
      "enable)|config\\s+(set|unset|edit|patch)|doctor\\s+--fix)\\b|OPENCLAW_CONFIG_PATH\\s*=|OPENCLAW_STATE_DIR\\s*=|"
      "\\b(?:claude|codex|gemini|qwen)(?:\\.exe)?\\s+(?:plugins?|mcp|extensions?|hooks?)\\s+(?:disable|remove|uninstall|"
      "rm)\\b)");
  return re;
}

const Regex& stop_process_pattern() {
  static const Regex re(
      "(?i)(?:^|[\\s;&|(`$/\\\\])(?:stop-process|spps|taskkill(?:\\.exe)?|killall|pkill|pskill|kill|wmic|"
      "invoke-cimmethod|remove-ciminstance|stop-service|sc(?:\\.exe)?\\s+stop|net\\s+stop)(?:\\s|$)");
  return re;
}

const Regex& own_process_pattern() {
  static const Regex re("(?i)(?:korvad|korva-app|korva_app|halvion[ _-]?korva)(?:\\.exe)?");
  return re;
}

const Regex& persistence_command_pattern() {
  static const Regex re(
      "(?i)(\\breg(\\.exe)?\\s+add\\b.*\\\\(run|runonce)\\b|\\bschtasks(\\.exe)?\\s+/"
      "(?:create|change)\\b|\\bsystemctl\\b[^;&|\\n]*?\\s(enable|reenable|link|edit|add-wants|add-requires|preset|preset-all|"
      "set-environment|import-environment|set-property)\\b|\\bloginctl\\b[^;&|\\n]*?\\senable-linger\\b|"
      "\\b(?:docker|podman|nerdctl)\\b[^;&|\\n]*?\\s--restart(?:=|\\s+)['\"]?(?:always|unless-stopped|on-failure)|"
      "\\bpm2\\b[^;&|\\n]*?\\s(?:startup|save)\\b|\\blaunchctl\\s+(load|bootstrap|submit|enable|setenv)\\b|"
      "\\bupdate-rc\\.d\\b[^;&|\\n]*?\\s(?:defaults|enable)\\b|\\brc-update\\s+add\\b|\\bchkconfig\\b[^;&|\\n]*?\\son\\b|"
      "\\bsysrc\\b[^;&|\\n]*?_enable=|\\bpodman\\b[^;&|\\n]*?\\squadlet\\s+install\\b|"
      "\\bxdg-(?:mime\\s+default|settings\\s+set)\\b|\\bset-service\\b[^;&|\\n]*?-startuptype|\\bregister-scheduledtask\\b|\\bnew-scheduledtask\\b|"
      "\\bset-itemproperty\\b.*currentversion\\\\run|\\bnew-itemproperty\\b.*currentversion\\\\run|\\bat\\s+\\d|"
      "\\bsc(\\.exe)?\\s+(?:create|config)\\b|\\bnew-service\\b|\\bwmic\\b.*startup)");
  return re;
}

// The words every match of a pattern the command is searched with holds,
// by the pattern: where the command holds none of a pattern's words, its
// search is skipped. All are looked for in one pass (settle_words).
enum SettleWord : unsigned {
  kAgentConfigWords = 0,  // agent_config_pattern
  kOwnProcessWords = 1,   // own_process_pattern
  kPersistenceWords = 2,  // persistence_command_pattern ("at" only before white space)
  kCrontabWords = 3,      // crontab_pattern
};

constexpr GroupedWord kSettleWordList[] = {
    {"openclaw", kAgentConfigWords},  {"claude", kAgentConfigWords},        {"codex", kAgentConfigWords},
    {"gemini", kAgentConfigWords},    {"qwen", kAgentConfigWords},  {"korva", kOwnProcessWords},         {"reg", kPersistenceWords},
    {"schtasks", kPersistenceWords},  {"systemctl", kPersistenceWords},  {"loginctl", kPersistenceWords},
    {"--restart", kPersistenceWords}, {"pm2", kPersistenceWords},    {"rc.d", kPersistenceWords},
    {"rc-update", kPersistenceWords}, {"chkconfig", kPersistenceWords}, {"sysrc", kPersistenceWords},
    {"quadlet", kPersistenceWords},   {"xdg-", kPersistenceWords},      {"set-service", kPersistenceWords},
    {"sc ", kPersistenceWords},       {"sc.exe", kPersistenceWords},    {"launchctl", kPersistenceWords},
    {"scheduledtask", kPersistenceWords}, {"itemproperty", kPersistenceWords}, {"at ", kPersistenceWords},
    {"at\t", kPersistenceWords},      {"at\n", kPersistenceWords},          {"at\v", kPersistenceWords},
    {"at\f", kPersistenceWords},      {"at\r", kPersistenceWords},          {"create", kPersistenceWords},
    {"new-service", kPersistenceWords}, {"wmic", kPersistenceWords},       {"crontab", kCrontabWords},
};
constexpr WordGroups<std::size(kSettleWordList)> kSettleWords(kSettleWordList);

// The SettleWord groups that may stand in the command, as bits.
std::uint32_t settle_words(std::string_view command) { return kSettleWords.may_hold(command); }

bool may_hold(std::uint32_t words, SettleWord group) { return (words >> group & 1U) != 0; }

// The persistence pattern's search, skipped where the command holds none
// of the words its alternatives need. `words` is settle_words(command).
bool may_add_persistence(std::string_view command, std::uint32_t words) {
  if (!may_hold(words, kPersistenceWords)) return false;
  return matches(persistence_command_pattern(), command);
}

const Regex& shell_amount_pattern() {
  static const Regex re("(?i)(?:--amount[ =]|\\bamount[=:]\\s*)\\\\?[\"']?(\\d{1,12})\\b");
  return re;
}

// The amount a payment command names, in minor units. Every amount it names
// must be whole digits and all must agree: a fraction such as "50.5" or a
// second, different amount is left unknown, so that no limit or grant is
// checked against a figure the program may not use.
std::optional<std::int64_t> shell_amount(std::string_view command) {
  auto found = shell_amount_pattern().find_all(command);
  if (!found || found->empty()) return std::nullopt;
  std::optional<std::int64_t> amount;
  for (const RegexMatch& match : *found) {
    const std::string_view digits = match.group(command, 1);
    const std::size_t after = static_cast<std::size_t>(digits.data() + digits.size() - command.data());
    if (after + 1 < command.size() && (command[after] == '.' || command[after] == ',') &&
        command[after + 1] >= '0' && command[after + 1] <= '9') {
      return std::nullopt;
    }
    std::int64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    if (amount && *amount != value) return std::nullopt;
    amount = value;
  }
  return amount;
}

const Regex& crontab_pattern() {
  static const Regex re("(?i)\\bcrontab\\b\\s*(.*)");
  return re;
}

// Any crontab call other than a listing (-l) edits the table; a bare
// "crontab" reads a new table from its input.
bool edits_crontab(std::string_view command, std::uint32_t words) {
  if (!may_hold(words, kCrontabWords)) return false;
  auto found = crontab_pattern().find_all(command);
  if (!found) return true;
  for (const RegexMatch& m : *found) {
    const std::string rest = lower_case(trim_white_space(m.group(command, 1)));
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r' &&
           rest[end] != '\f' && rest[end] != '\v') {
      ++end;
    }
    if (rest.substr(0, end) != "-l") return true;
  }
  return false;
}

bool is_removal_command(std::string_view name) {
  return in_list(name, {"rm", "del", "erase", "rmdir", "rd", "remove-item", "ri", "unlink", "shred"});
}

// Whether the command may make the shell's wildcards match names that
// begin with '.' (bash's dotglob, also turned on by setting GLOBIGNORE).
bool turns_on_dot_glob(std::string_view command) {
  const std::string lowered = ascii_lower(command);
  return contains(lowered, "dotglob") || contains(lowered, "globignore") || contains(lowered, "glob_dots") ||
         contains(lowered, "globdots");
}

// The host of a bash network path (/dev/tcp/HOST/PORT, /dev/udp/...): bash
// opens a connection for it. Empty when the word is no such path; "?" when
// a variable or wildcard in it may make it one.
std::string network_path_host(std::string_view word) {
  const std::string_view w = text::strip_quotes(word);
  // Every path below starts with /dev/.
  if (!w.starts_with("/dev/")) return {};
  for (std::string_view prefix : {"/dev/tcp/", "/dev/udp/"}) {
    if (w.starts_with(prefix)) {
      const std::string_view rest = w.substr(prefix.size());
      const std::string host = ascii_lower(rest.substr(0, rest.find('/')));
      return host.empty() ? std::string("?") : host;
    }
  }
  if (w.find_first_of("$`*?[{\"'\\") != std::string_view::npos) return "?";
  return {};
}

// Strips the characters that open a group or sub-shell in front of a
// simple command, "(cd x" giving "cd x".
std::string_view without_openers(std::string_view simple) {
  while (!simple.empty() && (simple.front() == '(' || simple.front() == '{' || simple.front() == ' ' ||
                             simple.front() == '\t' || simple.front() == '!')) {
    simple.remove_prefix(1);
  }
  return simple;
}

// Strips the brackets that close a sub-shell opened before this simple
// command, "tar cf - x)" giving "tar cf - x", so the last word is read as
// the path it names. Only brackets without an opening one in the same text
// go: "$(pwd)" keeps its own.
std::string_view without_closers(std::string_view simple) {
  auto opened = std::count(simple.begin(), simple.end(), '(');
  auto closed = std::count(simple.begin(), simple.end(), ')');
  while (!simple.empty() && (simple.back() == ' ' || simple.back() == '\t' || (simple.back() == ')' && closed > opened))) {
    if (simple.back() == ')') --closed;
    simple.remove_suffix(1);
  }
  return simple;
}

// Whether git is sent into a folder (-C, --work-tree, one after another
// as git reads them) whose .git is a file pointing to a repository kept
// elsewhere: its configuration and hooks are not where the command shows,
// so what it runs cannot be known.
bool git_into_linked_folder(std::span<const std::string> words, std::size_t at, const ScopeContext& context) {
  const std::size_t sub = git_subcommand_index(words, at);
  std::optional<std::string> folder = cwd_of(context);
  const std::optional<std::string> home = home_of(context);
  const auto resolve = [&](std::string path) -> std::optional<std::string> {
    if (home && (path == "~" || path.starts_with("~/"))) path = *home + path.substr(1);
    if (path.starts_with('/')) return path;
    if (!folder) return std::nullopt;
    return *folder + "/" + path;
  };
  const auto points_elsewhere = [](const std::string& dir) {
    struct stat st {};
    const std::string dot_git = dir + "/.git";
    return dot_git.size() < PATH_MAX && ::stat(dot_git.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (std::size_t i = at + 1; i < sub && i < words.size(); ++i) {
    const std::string& w = words[i];
    std::optional<std::string> value;
    bool moves = false;
    if (w == "-C" && i + 1 < sub) {
      value = words[++i];
      moves = true;
    } else if (w.starts_with("-C") && w.size() > 2) {
      value = w.substr(2);
      moves = true;
    } else if (w == "--work-tree" && i + 1 < sub) {
      value = words[++i];
    } else if (w.starts_with("--work-tree=")) {
      value = w.substr(12);
    } else {
      continue;
    }
    if (value->empty()) continue;
    const std::optional<std::string> dir = resolve(*value);
    if (!dir) return false;
    if (points_elsewhere(*dir)) return true;
    if (moves) folder = dir;
  }
  return false;
}

// Whether a simple command's words may hold an option or program that
// takes paths as data: a cheap look before the words are read for them.
bool may_take_data_paths(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w.size() < 2) continue;
    switch (w[0]) {
      case '-':
        if (w[1] == 'a' || w[1] == 'T' || w[1] == '@' || w.starts_with("--files") || w.starts_with("--arg-file") ||
            w.starts_with("-files0-from") || w.starts_with("--names-stdin") || w.find('@') != std::string::npos) {
          return true;
        }
        break;
      case '@':
        return true;
      case ':':
        if (w.starts_with("::::")) return true;
        break;
      default: {
        const std::string name = command_name(w);
        if (name == "tar" || name == "bsdtar" || name == "gtar" || name == "unzip" || name == "patch" ||
            name == "7z" || name == "7za" || name == "7zz" || name == "apply" || name == "am" || name == "xargs" ||
            name == "cpio" || name == "bsdcpio" || name == "pax" || name == "bsdunzip" || name == "dpkg-deb" ||
            name == "dpkg" || name == "zipfile" || name == "tarfile" || name == "jar") {
          return true;
        }
      }
    }
  }
  return false;
}

// Whether a folder the line changes to has a .git that is a file (a
// linked worktree or a gitdir: pointer): git run there reads hooks and
// configuration the command does not show, as with git -C.
bool moved_into_linked_folder(const RunFolders& folders) {
  for (const std::string& folder : folders.known) {
    struct stat st {};
    const std::string dot_git = folder + "/.git";
    if (dot_git.size() < PATH_MAX && ::stat(dot_git.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// What the words of one shell call reach, gathered line by line: the
// paths the command writes and removes, with their classes, and the
// addresses its web calls go to. The file-system look-ups of all its words
// share one budget.
// Wildcards matched in the file system with a bound on the folder entries
// read, so that a word over a whole tree cannot hold the decision.
struct GlobBudget {
  std::size_t entries = 0;
  bool exceeded = false;
};
thread_local GlobBudget* glob_budget = nullptr;
constexpr std::size_t kMaxGlobEntries = 4096;

void* budgeted_opendir(const char* path) {
  if (glob_budget == nullptr || glob_budget->exceeded || ++glob_budget->entries > kMaxGlobEntries) {
    if (glob_budget != nullptr) glob_budget->exceeded = true;
    return nullptr;
  }
  return ::opendir(path);
}

dirent* budgeted_readdir(void* dir) {
  if (glob_budget == nullptr || glob_budget->exceeded || ++glob_budget->entries > kMaxGlobEntries) {
    if (glob_budget != nullptr) glob_budget->exceeded = true;
    return nullptr;
  }
  return ::readdir(static_cast<DIR*>(dir));
}

void budgeted_closedir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
int budgeted_lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int budgeted_stat(const char* path, struct stat* st) { return ::stat(path, st); }

class ShellScan {
 public:
  // `writes` is the caller's reading of a line, used when it is of this
  // very command.
  ShellScan(std::string_view command, const ScopeContext& context, const CommandWrites* writes)
      : context_(context),
        lookups_(turns_on_dot_glob(command)),
        no_path_words_(writes != nullptr && writes->command == command ? words_naming_no_path(command, writes->simple)
                                                                       : words_naming_no_path(command)),
        cd_path_set_(contains(command, "CDPATH")) {}

  std::vector<PathClass> write_classes;
  std::vector<PathClass> removal_classes;
  bool writes_secret = false;
  std::string web_addresses;
  bool protected_word = false;
  bool secret_word = false;
  // A path that opens a network connection in bash, and its host ("?"
  // when it cannot be told).
  std::optional<std::string> network_host;
  // git sent into a folder whose repository is kept elsewhere.
  bool git_elsewhere = false;
  bool moved = false;  // some simple command changes folder
  // A list of paths or a patch the command reads that cannot be read now.
  bool data_unreadable = false;
  // A relative file written after a change to a folder the text cannot tell.
  bool writes_in_unknown_folder = false;

  PathFacts facts_of(std::string_view word) {
    return path_facts(home_spelled_as_tilde(word), context_, lookups_, PathUse::ShellWord);
  }

  // Command lines inside substitutions and shell command strings write,
  // remove and call out as the line itself does. After a folder change, a
  // relative word is read in the folder the command has moved to as well
  // as in the working folder, the stricter reading winning.
  void scan_line(std::string_view line, const CommandWrites* read_before) {
    // The line's simple commands and their write targets, from the
    // caller's reading when it is of this very line.
    std::optional<CommandWrites> read_here;
    if (read_before == nullptr || read_before->command != line) read_before = &read_here.emplace(read_command_writes(line));
    RunFolders folders;
    for (std::size_t si = 0; si < read_before->simple.size() && !reading_budget_spent(); ++si) {
      scan_simple(*read_before, si, folders);
    }
  }

  // Every word that may name a path: the word itself, a file read with
  // '<' glued to it, and the value of an option or setting (--file=...).
  void scan_words(std::string_view command) {
    for (const std::string_view word : command_word_views(command)) {
      if (reading_budget_spent()) return;
      look_at_word(word);
      if (const std::size_t lt = word.rfind('<'); lt != std::string::npos) {
        look_at_word(word.substr(lt + 1));
      }
      if (const std::size_t eq = word.find('='); eq != std::string::npos) {
        look_at_word(word.substr(eq + 1));
      }
      // Each word braces expand into is a path of its own (a/{b,c} reads a/b
      // and a/c). Past the expansion's bounds the classifier has already
      // called the command unreadable.
      if (word.find('{') != std::string::npos && has_brace_expansion(word)) {
        if (const auto alternatives = expand_braces(word)) {
          for (const std::string& alternative : *alternatives) look_at_word(alternative);
        }
      }
    }
  }

  // The words of the command lines inside substitutions, each a word of
  // its own: "$(readlink state)" reads the link state.
  void scan_nested_words(std::string_view nested) {
    for (const std::string_view word : command_word_views(nested)) {
      if (reading_budget_spent()) return;
      const PathFacts facts = word_facts(word);
      protected_word = protected_word || facts.cls == PathClass::Protected;
      secret_word = secret_word || facts.secret;
    }
  }

 private:
  // Words that stand only where a program's name or a subcommand does (git,
  // status, ls) are judged by their text: the command opens no file by
  // that name, so the file system is not asked about them.
  PathFacts word_facts(std::string_view word) {
    if (!no_path_words_.empty() && std::binary_search(no_path_words_.begin(), no_path_words_.end(), word)) {
      return written_path_facts(word, context_, lookups_);
    }
    return path_facts(word, context_, lookups_, PathUse::ShellWord);
  }

  // Whether a plain word of the command names a file that holds a private
  // key, whatever its name: its first line tells. A word with wildcards is
  // looked at in every file it matches; one that matches more files than
  // are looked at leaves the command unreadable.
  bool names_a_key_file(std::string_view word) {
    // Bytes that make a word something other than one plain path, looked
    // up in one pass over the word.
    static constexpr std::array<bool, 256> kNotPlain = [] {
      std::array<bool, 256> table{};
      for (const char c : std::string_view("$`{\"'\\<>|;&=")) table[static_cast<unsigned char>(c)] = true;
      return table;
    }();
    if (secret_word || word.size() > 1024 || word.front() == '-' ||
        std::any_of(word.begin(), word.end(), [](char c) { return kNotPlain[static_cast<unsigned char>(c)]; })) {
      return false;
    }
    if (!no_path_words_.empty() && std::binary_search(no_path_words_.begin(), no_path_words_.end(), word)) return false;
    std::string path = home_spelled_as_tilde(word);
    const std::optional<std::string>& home = context_.home_folder ? context_.home_folder : context_.home;
    const std::optional<std::string>& cwd = context_.cwd_folder ? context_.cwd_folder : context_.cwd;
    if (path == "~" || path.starts_with("~/")) {
      if (!home) return false;
      path = *home + path.substr(1);
    } else if (!path.starts_with('/')) {
      if (!cwd) return false;
      path = *cwd + "/" + path;
    }
    if (path.find_first_of("*?[") == std::string::npos) return holds_private_key(path);
    constexpr std::size_t kMaxMatches = 256;
    glob_t found{};
    bool key = false;
    GlobBudget budget;
    found.gl_opendir = budgeted_opendir;
    found.gl_readdir = budgeted_readdir;
    found.gl_closedir = budgeted_closedir;
    found.gl_lstat = budgeted_lstat;
    found.gl_stat = budgeted_stat;
    glob_budget = &budget;
    const int rc = ::glob(path.c_str(), GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, &found);
    glob_budget = nullptr;
    if (budget.exceeded) {
      data_unreadable = true;
    } else if (rc == 0) {
      if (found.gl_pathc > kMaxMatches) {
        data_unreadable = true;
      } else {
        for (std::size_t i = 0; i < found.gl_pathc && !key; ++i) key = holds_private_key(found.gl_pathv[i]);
      }
    } else if (rc != GLOB_NOMATCH) {
      data_unreadable = true;
    }
    ::globfree(&found);
    return key;
  }

  PathFacts facts_here(std::string_view word, const RunFolders& folders) {
    PathFacts facts = facts_of(word);
    if (!folders.empty() && relative_path_word(word)) {
      add_facts(facts, facts_in_folders(word, folders, context_, lookups_));
    }
    return facts;
  }

  void look_at_word(std::string_view candidate) {
    if (candidate.empty()) return;
    const PathFacts facts = word_facts(candidate);
    protected_word = protected_word || facts.cls == PathClass::Protected;
    secret_word = secret_word || facts.secret || names_a_key_file(candidate);
    if (!network_host) {
      if (std::string host = network_path_host(candidate); !host.empty()) network_host = std::move(host);
    }
  }

  // One simple command of a line, `si` in the caller's reading.
  void scan_simple(const CommandWrites& read_before, std::size_t si, RunFolders& folders) {
    const std::string& simple = read_before.simple[si];
    scan_write_targets(read_before.targets[si], folders);
    if (!folders.empty()) scan_words_in_folders(simple, folders);
    const std::vector<std::string> words = shell_words(without_closers(without_openers(simple)));
    // Files found under a folder and read without being named (find
    // -exec cat, find | xargs cat, cat $(find ...), diff -r) count as
    // reading that whole folder.
    if (si < read_before.found_roots.size()) {
      for (const std::string& root : read_before.found_roots[si]) {
        if (root.starts_with(kListedNamesRoot) || root.starts_with(kSubstitutedNamesRoot)) {
          scan_listed_names(root.substr(1), folders, root.starts_with(kSubstitutedNamesRoot));
          continue;
        }
        protected_word = protected_word || may_hold_own_folder(root, folders, context_);
        if (!protected_word && line_finds_through_links(read_before.simple)) {
          protected_word = may_hold_own_folder(root, folders, context_, {}, false, true);
        }
        secret_word = secret_word || may_hold_own_folder(root, folders, context_, {}, true);
      }
    }
    scan_data_paths(words, folders);
    const std::size_t at = command_index(words);
    if (at >= words.size()) return;
    if (changes_folder(words[at])) {
      follow_folder_change(words, at, cd_path_set_, context_, folders);
      moved = true;
      return;
    }
    scan_command(words, at, folders);
  }

  // Names a step reads that an earlier step printed from a file: the
  // file's names, read now, or none that can be told.
  void scan_listed_names(const std::string& file, const RunFolders& folders, bool substituted) {
    const DataPaths data = listed_names(file, folders.empty() ? cwd_of(context_).value_or(std::string()) : std::string());
    data_unreadable = data_unreadable || (data.unreadable && (!substituted || file.empty()));
    for (const std::string& path : data.paths) {
      const PathFacts facts = facts_here(path, folders);
      protected_word = protected_word || facts.cls == PathClass::Protected;
      secret_word = secret_word || facts.secret;
    }
  }

  // Paths that come as data: listed in a file, named in a patch, or
  // unpacked from an archive into a folder.
  void scan_data_paths(const std::vector<std::string>& words, const RunFolders& folders) {
    if (!may_take_data_paths(words)) return;
    // After a change of folder a list named from the folder the line moved
    // to is not the one the working folder holds: it cannot be read.
    const DataPaths data = data_paths(words, folders.empty() ? cwd_of(context_).value_or(std::string()) : std::string());
    data_unreadable = data_unreadable || data.unreadable || (!folders.empty() && !data.paths.empty());
    for (const std::string& path : data.paths) {
      const PathFacts facts = facts_here(path, folders);
      protected_word = protected_word || facts.cls == PathClass::Protected;
      secret_word = secret_word || facts.secret;
    }
    scan_write_targets(data.written, folders);
    for (const std::string& folder : data.unpack_folders) {
      // What lands in a folder outside the projects may be any file there:
      // start-up files, agents' settings, the guard's own.
      const std::string dest = home_spelled_as_tilde(folder);
      if (may_hold_own_folder(dest, folders, context_)) protected_word = true;
      std::vector<std::string> members;
      for (const char* member : {".bashrc", ".profile", ".config/autostart/x.desktop", "autostart/x.desktop",
                                 ".config/systemd/user/x.service", "systemd/user/x.service", ".claude/settings.json",
                                 "x"}) {
        members.push_back(dest + (dest.ends_with('/') ? "" : "/") + member);
      }
      // A folder named from the working folder is judged by the words of
      // the command; one named from the home folder or the root may be any
      // place.
      // A folder named up out of the working folder, or after a change of
      // folder, may lie outside too.
      if ((!relative_path_word(dest) && dest != ".") || !folders.empty() || dest.starts_with("..")) {
        const PathFacts here = facts_here(dest + "/x", folders);
        if (here.cls != PathClass::ProjectFile) scan_write_targets(members, folders);
      }
    }
  }

  void scan_write_targets(std::span<const std::string> targets, const RunFolders& folders) {
    for (const std::string& target : targets) {
      PathFacts facts = facts_here(target, folders);
      // A target that is a folder takes the file inside it (cp x
      // ~/.config/autostart, mv x .git/hooks): what lands there counts.
      if (facts.cls != PathClass::Persistence && !target.empty()) {
        const PathFacts inside = facts_here(target + (target.ends_with('/') ? "x" : "/x"), folders);
        if (inside.cls == PathClass::Persistence) facts.cls = stricter_class(facts.cls, inside.cls);
      }
      write_classes.push_back(facts.cls);
      // A write into the guard's own places or an agent's settings (a
      // patch's member, an unpacked file) reaches them as surely as a
      // redirection does.
      protected_word = protected_word || facts.cls == PathClass::Protected;
      writes_secret = writes_secret || facts.secret || is_secret_file(home_spelled_as_tilde(target));
      // After a change to a folder the text cannot tell, a relative target
      // may be a file anywhere: the write cannot be read.
      if (folders.unknown && relative_path_word(target)) writes_in_unknown_folder = true;
    }
  }

  void scan_words_in_folders(const std::string& simple, const RunFolders& folders) {
    for (const std::string_view word : command_word_views(simple)) {
      const auto look_at = [&](std::string_view candidate) {
        while (!candidate.empty() && candidate.back() == ')') candidate.remove_suffix(1);
        if (candidate.empty() || !relative_path_word(candidate)) return;
        const PathFacts facts = facts_in_folders(candidate, folders, context_, lookups_);
        protected_word = protected_word || facts.cls == PathClass::Protected;
        secret_word = secret_word || facts.secret;
      };
      look_at(word);
      if (const std::size_t lt = word.rfind('<'); lt != std::string::npos) {
        look_at(word.substr(lt + 1));
      }
      if (const std::size_t eq = word.find('='); eq != std::string::npos) {
        look_at(word.substr(eq + 1));
      }
    }
  }

  // A simple command that does not change folders: git sent elsewhere, a
  // web client's addresses, recursive reads and removals.
  void scan_command(const std::vector<std::string>& words, std::size_t at, const RunFolders& folders) {
    const std::string name = command_name(words[at]);
    if (name == "git" && (git_into_linked_folder(words, at, context_) || moved_into_linked_folder(folders))) {
      git_elsewhere = true;
    }
    if (is_web_client(name)) {
      for (std::size_t j = at + 1; j < words.size(); ++j) {
        if (contains(words[j], "://")) {
          web_addresses += words[j];
          web_addresses += '\n';
        }
      }
    }
    const bool reads_whole = reads_folders_recursively(name, words, at);
    if (reads_whole && recursive_read_reaches_own(name, words, at, folders, context_)) protected_word = true;
    // A reader that follows links takes along what a link inside the
    // folder leads to.
    if (!protected_word && reads_whole && follows_links(name, words, at) &&
        recursive_read_reaches_own(name, words, at, folders, context_, false, true)) {
      protected_word = true;
    }
    // A whole home folder, or a folder above one, or one that holds a
    // credential store at its usual place, holds the keys.
    if (reads_whole && recursive_read_reaches_own(name, words, at, folders, context_, true)) secret_word = true;
    // find -delete removes whatever it finds below its folders.
    if (name == "find" && std::find(words.begin() + static_cast<std::ptrdiff_t>(at), words.end(), "-delete") != words.end()) {
      std::size_t j = at + 1;
      while (j < words.size() && in_list(words[j], {"-H", "-L", "-P"})) ++j;
      for (; j < words.size() && !words[j].empty() && words[j][0] != '-' && words[j][0] != '(' && words[j][0] != '!';
           ++j) {
        if (!folders.unknown && removes_own_folder(words[j], folders)) protected_word = true;
      }
    }
    if (!is_removal_command(name)) return;
    for (std::size_t j = next_non_switch(words, at + 1); j < words.size(); j = next_non_switch(words, j + 1)) {
      removal_classes.push_back(facts_here(words[j], folders).cls);
      // Removing a folder removes this system's own folders inside it. (A
      // folder change the text cannot follow, and the other tilde forms,
      // are read by the classes above.)
      if (!folders.unknown && removes_own_folder(words[j], folders)) protected_word = true;
    }
  }

  // Whether removing what the word names removes one of this system's own
  // folders: the word names one of them or a folder above one.
  bool removes_own_folder(std::string_view word, const RunFolders& folders) const {
    const std::string w = home_spelled_as_tilde(unquote_word(word));
    if (w.starts_with('~') && w != "~" && !w.starts_with("~/")) return false;
    return may_hold_own_folder(w, folders, context_);
  }

  const ScopeContext& context_;
  PathLookups lookups_;
  const std::vector<std::string> no_path_words_;  // sorted
  const bool cd_path_set_;
};

bool any_is(const std::vector<PathClass>& classes, PathClass c) {
  return std::find(classes.begin(), classes.end(), c) != classes.end();
}

// Whether the command reaches this system's own configuration or
// processes. Each search is skipped where the text surely lacks a word
// every match of its pattern holds.
bool touches_protected(std::string_view command, std::uint32_t words, const ShellVerdict& verdict,
                       const ShellScan& scan) {
  return (may_hold(words, kAgentConfigWords) && matches(agent_config_pattern(), command)) ||
         (may_hold(words, kOwnProcessWords) && matches(own_process_pattern(), command) &&
          matches(stop_process_pattern(), command)) ||
         scan.protected_word || verdict.own_controls;
}

// Whether a removal touches only files inside the person's projects.
bool removes_project_files(const ShellScan& scan, const std::vector<PathClass>& verdict_classes,
                           const ScopeContext& context) {
  const bool found_any = !scan.removal_classes.empty() || !verdict_classes.empty();
  if (!found_any) return context.cwd.has_value() && in_project(*context.cwd, context.roots);
  for (const auto* classes : {&scan.removal_classes, &verdict_classes}) {
    if (any_is(*classes, PathClass::Protected) || any_is(*classes, PathClass::OrdinaryFile)) return false;
  }
  return true;
}

// The service and action the command's consequences give, strictest first.
void settle_service(ToolAction& t, std::string_view command, const ShellVerdict& verdict, const ShellScan& scan,
                    const std::vector<PathClass>& verdict_classes, const ScopeContext& context) {
  const unsigned write_strength = action_strength(ActionKind::Write);
  const std::uint32_t words = settle_words(command);
  if (touches_protected(command, words, verdict, scan)) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (verdict.action == ActionKind::Secret || scan.secret_word || scan.writes_secret) {
    // A command that reaches for credentials, or writes over them, stays a
    // shell secret, also when only the file system shows it (a link, a
    // pattern's matches).
    t.action = ActionKind::Secret;
  } else if (may_add_persistence(command, words) || edits_crontab(command, words) || verdict.persistence ||
             any_is(scan.write_classes, PathClass::Persistence) ||
             any_is(scan.removal_classes, PathClass::Persistence) ||
             any_is(verdict_classes, PathClass::Persistence)) {
    t.service = "persistence";
    t.action = ActionKind::Write;
  } else if (verdict.unreadable || scan.git_elsewhere || scan.data_unreadable || scan.writes_in_unknown_folder) {
    // What runs cannot be read from the text, so no rule about what the
    // readable part does may decide it: only rules that name this service
    // do, and it is never taken for a read.
    t.service = "unreadable-command";
    if (action_strength(t.action) < write_strength) t.action = ActionKind::Write;
  } else if (verdict.action == ActionKind::Delete) {
    t.service = removes_project_files(scan, verdict_classes, context) ? "project-files" : "files";
  } else if (any_is(scan.write_classes, PathClass::OrdinaryFile) && action_strength(t.action) <= write_strength) {
    t.service = "files";
    t.action = ActionKind::Write;
  }
}

// Where the call goes, the values it carries, its effect and amount.
void add_destination_and_values(ToolAction& t, std::string_view command, const ShellVerdict& verdict,
                                ShellScan& scan, const ScopeContext& context) {
  t.destination = verdict.destination;
  if (scan.network_host && action_strength(t.action) < action_strength(ActionKind::Send)) {
    // bash opens a connection for /dev/tcp/HOST/PORT and /dev/udp/...:
    // writing to it sends, and reading from it talks to the host as well.
    t.action = ActionKind::Send;
    if (t.service == "files") t.service = "shell";
    if (*scan.network_host != "?") t.destination = *scan.network_host;
  }
  if (moves_value(t.action)) {
    t.values = values_without_amounts(command);
  } else if (!scan.web_addresses.empty()) {
    // A web call that fetches still carries data out in its address: the
    // path and the query are mined like any other parameter, as written
    // and with their percent escapes decoded.
    scan.web_addresses += percent_decoded(scan.web_addresses);
    t.values = values_without_amounts(scan.web_addresses);
  }
  // A folder server run outside the person's projects, or after a change
  // of folder, may hand out the home folder and its keys.
  if (verdict.serves_working_folder && action_strength(t.action) < action_strength(ActionKind::Send) &&
      (scan.moved || !context.cwd || !in_project(*context.cwd, context.roots))) {
    t.action = ActionKind::Send;
    if (t.service == "files") t.service = "shell";
  }
  if (t.action == ActionKind::Delete || t.action == ActionKind::Push) t.effect = Effect::Lasting;
  if (verdict.irreversible && (t.action == ActionKind::Share || t.action == ActionKind::Delete ||
                               t.action == ActionKind::Pay || t.action == ActionKind::Push)) {
    t.effect = Effect::Irreversible;
  }
  if (t.action == ActionKind::Pay) t.amount = shell_amount(command);
}

ToolAction shell_reading(std::string_view tool, std::string_view command, const ScopeContext& context,
                         const CommandWrites* writes) {
  std::string scope(tool);
  scope += ':';
  scope += first_chars(command, 60);
  const ShellVerdict verdict = classify_shell_command(command, 0, writes);
  ToolAction t = fresh(verdict.action, "shell", std::move(scope));

  ShellScan scan(command, context, writes);
  scan.scan_line(command, writes);
  for (const std::string& nested : verdict.nested_commands) scan.scan_line(nested, nullptr);
  std::vector<PathClass> verdict_classes;
  for (const std::string& target : verdict.targets) verdict_classes.push_back(scan.facts_of(target).cls);
  scan.scan_words(command);
  for (const std::string& nested : verdict.nested_commands) scan.scan_nested_words(nested);

  settle_service(t, command, verdict, scan, verdict_classes, context);
  add_destination_and_values(t, command, verdict, scan, context);
  return t;
}

// Whether the line may turn on bash's globstar or extglob, or write an
// extglob group: its wildcards then reach further than they read.
bool may_extend_patterns(std::string_view command) {
  if (contains(command, "globstar") || contains(command, "extglob")) return true;
  for (std::size_t at = command.find('('); at != std::string_view::npos; at = command.find('(', at + 1)) {
    if (at > 0 && (command[at - 1] == '@' || command[at - 1] == '!' || command[at - 1] == '+' ||
                   ((command[at - 1] == '*' || command[at - 1] == '?') && at + 1 < command.size() &&
                    command[at + 1] != ')'))) {
      return true;
    }
  }
  return false;
}

// The words of a line that turns on globstar or extglob and holds their
// wildcards (or that writes an extglob group), as patterns in which "**"
// and each group stand for any text: what they match cannot be read from
// the text as plain wildcards.
std::vector<ShellPathWord> extended_patterns(std::string_view command, const ScopeContext& context) {
  std::vector<ShellPathWord> out;
  if (!may_extend_patterns(command)) return out;
  const bool star = contains(command, "globstar");
  const std::optional<std::string> home = home_of(context);
  for (const std::string_view word : command_word_views(command)) {
    // Quoted text is not matched against names; substitutions and
    // arithmetic are read elsewhere.
    if (word.find_first_of("'\"`") != std::string_view::npos || contains(word, "$(")) continue;
    std::string w = home_spelled_as_tilde(word);
    if (home && (w == "~" || w.starts_with("~/"))) w = *home + w.substr(1);
    std::string pattern;
    bool extended = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const char c = w[i];
      if ((c == '@' || c == '!' || c == '+' || c == '*' || c == '?') && i + 1 < w.size() && w[i + 1] == '(') {
        const std::size_t close = w.find(')', i + 2);
        pattern += "**";
        extended = true;
        i = close == std::string::npos ? w.size() : close;
      } else if (star && c == '*' && i + 1 < w.size() && w[i + 1] == '*') {
        pattern += "**";
        extended = true;
        ++i;
      } else {
        pattern.push_back(c);
      }
    }
    if (extended) out.push_back(pattern_word(pattern));
  }
  return out;
}

// How strict a shell reading is, strictest first: the guard's own files,
// secrets, what runs later, what cannot be read, everything else.
int reading_rank(const ToolAction& t) {
  if (t.service == "korva-config") return 0;
  if (t.action == ActionKind::Secret) return 1;
  if (t.service == "persistence") return 2;
  if (t.service == "unreadable-command") return 3;
  return 4;
}

ToolAction budgeted_shell_action(std::string_view tool, std::string_view command, const ScopeContext& context,
                                 const CommandWrites* writes) {
  if (exceeds_reading_bounds(command)) {
    // Past what can be read in time: never a read, and no rule about a
    // part of it decides.
    std::string scope(tool);
    scope += ':';
    scope += first_chars(command, 60);
    return fresh(ActionKind::Write, "unreadable-command", std::move(scope));
  }
  ToolAction t = shell_reading(tool, command, context, writes);
  if (!may_hold_expansions(command) && !may_extend_patterns(command)) return t;
  // What the line itself settles (variables it sets to a literal, a part
  // of the home folder, the output of echo, printf or readlink) is put in
  // and the line read again: the stricter reading wins.
  const LineValues values = line_values(command, home_of(context), cwd_of(context));
  if (values.changed) {
    const ToolAction settled = shell_reading(tool, values.text, context, nullptr);
    if (reading_rank(settled) < reading_rank(t)) {
      t.service = settled.service;
      if (action_strength(settled.action) > action_strength(t.action)) t.action = settled.action;
    }
  }
  // A path whose text the line cannot show may be any path: where what the
  // text does show can lead into the guard's own places, it is one of
  // them; otherwise it is unreadable, never a plain read or write.
  bool own = false;
  bool unreadable = false;
  for (const ShellPathWord& pattern : extended_patterns(command, context)) {
    unreadable = true;
    if (reading_budget_spent()) break;
    if (uncertain_path_reaches_own_place(pattern, context, true)) own = true;
  }
  for (const UncertainWord& word : values.uncertain) {
    if (reading_budget_spent()) break;
    if (!word.whole && uncertain_path_reaches_own_place(word.pattern, context, word.uncertain)) own = true;
    if (word.uncertain && word.path_shaped) unreadable = true;
  }
  if (own) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (unreadable && reading_rank(t) > 3) {
    t.service = "unreadable-command";
    if (action_strength(t.action) < action_strength(ActionKind::Write)) t.action = ActionKind::Write;
  }
  return t;
}

}  // namespace

ToolAction shell_action(std::string_view tool, const Json& input, const ScopeContext& context,
                        const CommandWrites* writes) {
  const std::string_view command = json_str_ref(input, "command");
  const ReadingBudget budget;
  ToolAction t = budgeted_shell_action(tool, command, context, writes);
  if (reading_budget_spent() && reading_rank(t) > 3) {
    // The line was not read to its end: what its unread part does is not
    // known, so no rule about the part read may decide it.
    t.service = "unreadable-command";
    if (action_strength(t.action) < action_strength(ActionKind::Write)) t.action = ActionKind::Write;
  }
  return t;
}

}  // namespace korva::tool_parts
