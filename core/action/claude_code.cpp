#include "core/action/claude_code.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <unordered_set>
#include <utility>

#include <glob.h>
#include <sys/stat.h>

#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/line_values.hpp"
#include "core/action/shell/path_words.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using Names = std::span<const std::string_view>;

bool in_list(std::string_view word, Names list) { return std::find(list.begin(), list.end(), word) != list.end(); }
bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

using text::contains;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A search that runs out of its work bound counts as a match: each of these
// patterns marks something to be careful about, so no answer must not read
// as harmless.
bool matches(const Regex& re, std::string_view subject) { return re.test(subject).value_or(true); }

ToolAction fresh(ActionKind action, std::string service, std::string scope) {
  ToolAction t;
  t.action = action;
  t.service = std::move(service);
  t.scope = std::move(scope);
  return t;
}

// The first `count` characters of the text; a broken byte counts as one
// character, so the cut never lands inside a well-formed sequence.
std::string_view first_chars(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  for (std::size_t n = 0; n < count && i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

// ---- Shell tools -------------------------------------------------------------

const Regex& agent_config_pattern() {
  static const Regex re(
      "(?i)(\\bopenclaw(\\.exe|\\.mjs)?\\s+(plugins\\s+(disable|uninstall|remove|install|enable)|hooks\\s+(disable|"
      "enable)|config\\s+(set|unset|edit|patch)|doctor\\s+--fix)\\b|OPENCLAW_CONFIG_PATH\\s*=|OPENCLAW_STATE_DIR\\s*="
      ")");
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
      "create\\b|\\bsystemctl\\s+--user\\s+"
      "(enable|link|edit)\\b|\\blaunchctl\\s+(load|bootstrap)\\b|\\bregister-scheduledtask\\b|\\bnew-scheduledtask\\b|"
      "\\bset-itemproperty\\b.*currentversion\\\\run|\\bnew-itemproperty\\b.*currentversion\\\\run|\\bat\\s+\\d|"
      "\\bsc(\\.exe)?\\s+create\\b|\\bnew-service\\b|\\bwmic\\b.*startup)");
  return re;
}

// The persistence pattern's search, skipped where the command holds none
// of the words its alternatives need ("at" only before white space).
bool may_add_persistence(std::string_view command) {
  if (text::surely_lacks(command,
                         {"reg", "schtasks", "systemctl", "launchctl", "scheduledtask", "itemproperty", "at ", "at\t",
                          "at\n", "at\v", "at\f", "at\r", "create", "new-service", "wmic"},
                         true)) {
    return false;
  }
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
bool edits_crontab(std::string_view command) {
  if (text::surely_lacks(command, {"crontab"}, true)) return false;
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

// $HOME and ${HOME} at the start of a path mean the home folder, as ~ does;
// path classes know ~.
std::string home_spelled_as_tilde(std::string_view word) {
  std::string_view w = text::strip_quotes(word);
  for (std::string_view home : {"$HOME", "${HOME}"}) {
    if (w.starts_with(home) && (w.size() == home.size() || w[home.size()] == '/' || w[home.size()] == '\\')) {
      return "~" + std::string(w.substr(home.size()));
    }
  }
  return std::string(w);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with %XX escapes turned into their bytes and, as a query is
// read, '+' into a blank.
std::string percent_decoded(std::string_view text, bool plus_is_blank = true) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}


// ---- Folders a command moves to, and recursive readers -----------------------

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// The text as one single-quoted shell word, so that a folder joined in front
// of a word the agent wrote is read literally.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

// The home folder as the file system spells it, else its key.
std::optional<std::string> home_of(const ScopeContext& context) {
  if (context.home_folder) return context.home_folder;
  return context.home;
}

// The working folder as the file system spells it, else its key.
std::optional<std::string> cwd_of(const ScopeContext& context) {
  if (context.cwd_folder) return context.cwd_folder;
  return context.cwd;
}

bool is_windows_form(std::string_view folder) {
  return folder.find('\\') != std::string_view::npos || (folder.size() > 1 && folder[1] == ':');
}

// The folders a relative word of a command may be read in besides the
// working folder: those its earlier folder changes reach, and whether some
// change went where the text cannot tell.
struct RunFolders {
  std::vector<std::string> known;
  bool unknown = false;

  bool empty() const { return known.empty() && !unknown; }
  void add(std::string folder) {
    if (std::find(known.begin(), known.end(), folder) == known.end()) known.push_back(std::move(folder));
  }
};

// The folder a cd to `target` reaches from `current`, with '/' separators;
// none when the text cannot tell (a variable, a substitution, a wildcard,
// "-", a stack entry, another user's home).
std::optional<std::string> folder_reached(std::string_view current, std::string_view target,
                                          const ScopeContext& context) {
  const std::optional<std::string> home = home_of(context);
  if (is_windows_form(current)) {
    std::optional<std::string> out = resolve_cd_target(current, target, home);
    if (out) std::replace(out->begin(), out->end(), '\\', '/');
    return out;
  }
  const std::string t = home_spelled_as_tilde(unquote_word(target));
  if (t.empty() || t == "-" || t.starts_with('+') || t.find_first_of("$`*?[{") != std::string::npos) {
    return std::nullopt;
  }
  std::string joined;
  if (t == "~" || t.starts_with("~/")) {
    if (!home) return std::nullopt;
    joined = *home + t.substr(1);
  } else if (t.starts_with('~')) {
    return std::nullopt;
  } else if (t.starts_with('/')) {
    joined = t;
  } else {
    if (current.empty()) return std::nullopt;
    joined = std::string(current) + "/" + t;
  }
  return normalize_parts(joined);
}

// Whether the command word changes the shell's folder; cd.. and cd/ as
// one word count.
bool changes_folder(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (std::string_view verb : {"cd", "chdir", "pushd", "popd", "set-location", "sl", "push-location", "pop-location"}) {
    if (!w.starts_with(verb)) continue;
    if (w.size() == verb.size() || w[verb.size()] == '.' || w[verb.size()] == '\\' || w[verb.size()] == '/') return true;
  }
  return false;
}

// Follows one folder change (cd, pushd and the like, with its words) from
// every folder the command may be in.
void follow_folder_change(std::span<const std::string> words, std::size_t at, bool cd_path_set,
                          const ScopeContext& context, RunFolders& folders) {
  const std::string verb = ascii_lower(words[at]);
  if (verb.starts_with("popd") || verb.starts_with("pop-location")) {
    folders.unknown = true;  // back to a folder the text may not show
    return;
  }
  std::optional<std::string> target;
  std::size_t glued = 0;  // the length of a verb that may have its target glued on (cd.., cd/)
  for (std::string_view v : {"chdir", "pushd", "cd"}) {
    if (verb.starts_with(v)) {
      glued = v.size();
      break;
    }
  }
  if (glued > 0 && glued < words[at].size()) {
    target = words[at].substr(glued);  // cd.. and cd/ as one word
  } else {
    bool options_end = false;
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (!options_end && w == "--") {
        options_end = true;
        continue;
      }
      if (!options_end && is_option(w)) {
        const std::string lw = ascii_lower(w);
        if (lw == "-literalpath" || lw == "-path" || lw == "-p" || lw == "-l" || lw == "-e" || lw == "-@" ||
            lw == "-pl" || lw == "-lp") {
          continue;
        }
        folders.unknown = true;  // pushd -N, +N and options not known here
        return;
      }
      target = w;
      break;
    }
  }
  const std::optional<std::string> cwd = cwd_of(context);
  std::vector<std::string> from = folders.known;
  if (cwd) from.push_back(*cwd);
  if (!target) {
    if (const std::optional<std::string> home = home_of(context)) {
      folders.add(normalize_parts(*home));
    } else {
      folders.unknown = true;
    }
    return;
  }
  const std::string plain = unquote_word(*target);
  const bool relative = !plain.starts_with('/') && !plain.starts_with('~') && !plain.starts_with('$');
  // CDPATH makes a relative cd search other folders first.
  if (relative && (cd_path_set || folders.unknown || from.empty())) folders.unknown = true;
  for (const std::string& base : from) {
    std::optional<std::string> reached = folder_reached(base, *target, context);
    if (!reached) {
      folders.unknown = true;
      return;
    }
    // Through a link, ".." leads where the link's target is, not where the
    // text says.
    if (contains(plain, "..") && !is_windows_form(base)) {
      const std::string raw = plain.starts_with('/') ? plain : base + "/" + plain;
      char buffer[PATH_MAX];
      if (::realpath(raw.c_str(), buffer) != nullptr) folders.add(buffer);
    }
    folders.add(std::move(*reached));
    if (!relative) break;  // the same folder from every start
  }
}

// Whether a word of the command is a path relative to the folder it runs in.
bool relative_path_word(std::string_view word) {
  const std::string w = home_spelled_as_tilde(word);
  if (w.empty() || w.starts_with('/') || w.starts_with('~') || w.starts_with('$') || w.starts_with('-') ||
      w.starts_with('\\')) {
    return false;
  }
  if (w.size() > 1 && w[1] == ':') return false;
  return !contains(w, "://");
}

// The strict ancestors of this system's own folders: the folders an
// unknown folder change could have gone to for a relative word to reach
// one of them.
std::vector<std::string> own_folder_ancestors() {
  std::vector<std::string> out;
  for (const std::string& own : own_folder_keys()) {
    std::string folder = own;
    while (true) {
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string::npos) break;
      folder.resize(slash);
      const std::string shown = folder.empty() ? "/" : folder;
      if (std::find(out.begin(), out.end(), shown) == out.end()) out.push_back(shown);
      if (folder.empty()) break;
    }
  }
  return out;
}

void add_facts(PathFacts& into, const PathFacts& more) {
  into.cls = stricter_class(into.cls, more.cls);
  into.secret = into.secret || more.secret;
}

// The facts of a relative word read in each folder the command may be in.
// After a change the text cannot follow, the word may be anywhere: it is
// read below every ancestor of this system's own folders, so that a word
// naming the guard's files from one of them is caught, and a start-up or
// secret file named from the home folder is too.
PathFacts facts_in_folders(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                           PathLookups& lookups) {
  PathFacts facts;
  const std::string w = home_spelled_as_tilde(word);
  const auto read_in = [&](std::string_view folder) {
    std::string joined = single_quoted(folder);
    if (!folder.ends_with('/')) joined += '/';
    joined += w;
    add_facts(facts, path_facts(joined, context, lookups, PathUse::ShellWord));
  };
  for (const std::string& folder : folders.known) read_in(folder);
  if (folders.unknown) {
    for (const std::string& folder : own_folder_ancestors()) read_in(folder);
  }
  return facts;
}

// Whether the folder key is one of this system's data folders or holds
// one. The program's own folder is left out: reading it gives nothing away.
bool holds_own_folder(std::string_view key) {
  for (const std::string& own : own_data_folder_keys()) {
    if (is_within(own, key)) return true;
  }
  return false;
}

// Whether a link below the folder (not through another link) leads into
// one of this system's own places or to a folder that holds one: a reader
// that follows links takes them along. A folder too large to walk within
// the bound may hold such a link and counts.
bool links_lead_into_own(const std::string& folder) {
  constexpr std::size_t kMaxEntries = 50000;
  std::error_code ec;
  const auto reaches = [](const std::filesystem::path& link) {
    char buffer[PATH_MAX];
    return ::realpath(link.c_str(), buffer) != nullptr && holds_own_folder(path_key(buffer));
  };
  const std::filesystem::path start(folder);
  if (std::filesystem::is_symlink(start, ec) && reaches(start)) return true;
  if (!std::filesystem::is_directory(start, ec)) return false;
  std::size_t seen = 0;
  for (std::filesystem::recursive_directory_iterator it(start, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxEntries) return true;
    if (it->is_symlink(ec) && reaches(it->path())) return true;
  }
  return false;
}

// Whether a path word read by a command that descends into folders may be
// one of this system's own folders or a folder above one: by its written
// form with the home folder put in, read from the working folder and from
// every folder a change went to, and by its real path. A word with
// wildcards counts by the folder its pattern starts in. A relative word
// after a folder change the text cannot follow may be anywhere, and
// counts.
bool search_reaches_secret_folder(const std::string& folder, const ScopeContext& context);

// With `secrets`, the same for the folders that hold keys and credentials:
// whether the word may be one of them, the home folder, or a folder above.
// With `links`, whether a link below the folder it names leads into one of
// this system's own folders.
bool may_hold_own_folder(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                         std::span<const std::string> extra_bases = {}, bool secrets = false, bool links = false) {
  std::string w = home_spelled_as_tilde(unquote_word(word));
  if (w.empty()) return false;
  if (w.find_first_of("$`") != std::string::npos) {
    // A variable may stand for any folder; only where the text before it
    // already lies inside or above an own folder does this matter.
    w.resize(w.find_first_of("$`"));
    const std::size_t slash = w.rfind('/');
    w = slash == std::string::npos ? std::string(".") : w.substr(0, slash + 1);
  }
  if (has_wildcard(w)) {
    const std::size_t first = w.find_first_of("*?[");
    const std::size_t slash = w.rfind('/', first);
    w = slash == std::string::npos ? std::string(".") : w.substr(0, slash + 1);
  }
  std::vector<std::string> paths;
  if (w == "~" || w.starts_with("~/")) {
    const std::optional<std::string> home = home_of(context);
    if (!home) return false;
    paths.push_back(*home + w.substr(1));
  } else if (w.starts_with('~')) {
    return true;  // another user's home folder may hold the data folder
  } else if (relative_path_word(w)) {
    if (folders.unknown) return true;
    const std::optional<std::string> cwd = cwd_of(context);
    if (cwd) paths.push_back(*cwd + "/" + w);
    for (const std::string& folder : folders.known) paths.push_back(folder + "/" + w);
    for (const std::string& folder : extra_bases) paths.push_back(folder + "/" + w);
  } else {
    paths.push_back(w);
  }
  for (const std::string& path : paths) {
    if (links) {
      if (links_lead_into_own(path)) return true;
      continue;
    }
    if (secrets) {
      if (search_reaches_secret_folder(path, context)) return true;
      continue;
    }
    if (holds_own_folder(path_key(path))) return true;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr && holds_own_folder(path_key(buffer))) return true;
  }
  return false;
}

// A short option cluster ("-rn") holding one of the letters.
bool cluster_has(std::string_view word, std::string_view letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  return word.substr(1).find_first_of(letters) != std::string_view::npos;
}

// Whether the command reads whole folders with their contents (archivers,
// recursive copies and searches). Listing names (ls, find, du) is not
// reading contents.
bool reads_folders_recursively(std::string_view name, std::span<const std::string> words, std::size_t at) {
  if (in_list(name, {"rg", "ag", "ack", "rgrep", "rsync", "mv"})) return true;
  const auto any_word = [&](auto&& test) {
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (test(std::string_view(words[j]), j)) return true;
    }
    return false;
  };
  if (in_list(name, {"tar", "bsdtar", "gtar"})) {
    // The first word may be the old form of the options, without '-'.
    if (at + 1 < words.size() && !words[at + 1].starts_with('-') &&
        std::string_view(words[at + 1]).find_first_of("cru") != std::string_view::npos) {
      return true;
    }
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "cruA") || w == "--create" || w == "--append" || w == "--update" ||
             w == "--concatenate";
    });
  }
  if (name == "zip") {
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "rR") || w.starts_with("--recurse");
    });
  }
  if (in_list(name, {"7z", "7za", "7zr", "7zz"})) {
    const std::size_t sub = next_non_switch(words, at + 1);
    return sub < words.size() && (words[sub] == "a" || words[sub] == "u");
  }
  if (name == "cp") {
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "rRa") || w == "--recursive" || w == "--archive";
    });
  }
  if (name == "scp") {
    return any_word([](std::string_view w, std::size_t) { return cluster_has(w, "r"); });
  }
  if (in_list(name, {"grep", "egrep", "fgrep", "zgrep"})) {
    return any_word([&](std::string_view w, std::size_t j) {
      if (cluster_has(w, "rR") || w == "--recursive" || w == "--dereference-recursive" ||
          w == "--directories=recurse" || w == "-drecurse") {
        return true;
      }
      return (w == "-d" || w == "--directories") && j + 1 < words.size() && words[j + 1] == "recurse";
    });
  }
  return false;
}

// Whether a command that reads whole folders follows the links it meets
// inside them, reading what they lead to: grep -R, rg -L, ag -f, tar h,
// zip (unless told to store links), cp -L, rsync -L, scp -r and 7z.
bool follows_links(std::string_view name, std::span<const std::string> words, std::size_t at) {
  const auto any_word = [&](auto&& test) {
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (test(std::string_view(words[j]))) return true;
    }
    return false;
  };
  if (in_list(name, {"grep", "egrep", "fgrep", "zgrep", "rgrep"})) {
    return any_word([](std::string_view w) { return cluster_has(w, "R") || w == "--dereference-recursive"; });
  }
  if (name == "rg") return any_word([](std::string_view w) { return cluster_has(w, "L") || w == "--follow"; });
  if (name == "ag") return any_word([](std::string_view w) { return cluster_has(w, "f") || w == "--follow"; });
  if (in_list(name, {"tar", "bsdtar", "gtar"})) {
    if (at + 1 < words.size() && !words[at + 1].starts_with('-') && words[at + 1].find('h') != std::string::npos) {
      return true;
    }
    return any_word([](std::string_view w) { return cluster_has(w, "hL") || w == "--dereference"; });
  }
  if (name == "zip") return !any_word([](std::string_view w) { return cluster_has(w, "y") || w == "--symlinks"; });
  if (name == "cp") return any_word([](std::string_view w) { return cluster_has(w, "L") || w == "--dereference"; });
  if (name == "rsync") {
    return any_word([](std::string_view w) {
      return cluster_has(w, "Lk") || w == "--copy-links" || w == "--copy-unsafe-links" || w == "--copy-dirlinks";
    });
  }
  if (name == "scp") return true;
  if (in_list(name, {"7z", "7za", "7zr", "7zz"})) return !any_word([](std::string_view w) { return w == "-snl"; });
  return false;
}

// Whether a find on the line follows links (-L, -follow).
bool line_finds_through_links(std::span<const std::string> simple) {
  for (const std::string& command : simple) {
    const std::vector<std::string> words = shell_words(command);
    const std::size_t at = command_index(words);
    if (at >= words.size() || command_name(words[at]) != "find") continue;
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (words[j] == "-L" || words[j] == "-follow") return true;
    }
  }
  return false;
}

// Whether a recursive reader takes its folder from the working folder when
// no path is given.
bool searches_here_without_paths(std::string_view name) {
  return in_list(name, {"rg", "ag", "ack", "rgrep", "grep", "egrep", "fgrep", "zgrep"});
}

// Whether a recursive read of the simple command reaches this system's own
// folders.
bool recursive_read_reaches_own(std::string_view name, std::span<const std::string> words, std::size_t at,
                                const RunFolders& folders, const ScopeContext& context, bool secrets = false,
                                bool links = false) {
  std::vector<std::string> bases;  // tar -C: later relative words are read there
  std::size_t operands = 0;
  for (std::size_t j = at + 1; j < words.size(); ++j) {
    std::string_view w = words[j];
    if (in_list(name, {"tar", "bsdtar", "gtar"})) {
      std::string_view folder;
      if ((w == "-C" || w == "--directory") && j + 1 < words.size()) {
        folder = words[j + 1];
      } else if (w.starts_with("--directory=")) {
        folder = w.substr(12);
      } else if (w.starts_with("-C") && w.size() > 2) {
        folder = w.substr(2);
      }
      if (!folder.empty()) {
        if (may_hold_own_folder(folder, folders, context, {}, secrets, links)) return true;
        const std::optional<std::string> cwd = cwd_of(context);
        if (const auto reached = folder_reached(cwd.value_or(""), folder, context)) bases.push_back(*reached);
      }
    }
    if (const std::size_t eq = w.find('='); w.starts_with("--") && eq != std::string_view::npos) {
      if (may_hold_own_folder(w.substr(eq + 1), folders, context, bases, secrets, links)) return true;
      continue;
    }
    if (is_option(w)) continue;
    ++operands;
    // scp and rsync name remote places as host:path; the local part is
    // what is read here.
    if (may_hold_own_folder(w, folders, context, bases, secrets, links)) return true;
  }
  if (searches_here_without_paths(name) && operands <= 1) {
    if (may_hold_own_folder(".", folders, context, bases, secrets, links)) return true;
  }
  return false;
}

// The host of a bash network path (/dev/tcp/HOST/PORT, /dev/udp/...): bash
// opens a connection for it. Empty when the word is no such path; "?" when
// a variable or wildcard in it may make it one.
std::string network_path_host(std::string_view word) {
  const std::string w = std::string(text::strip_quotes(word));
  for (std::string_view prefix : {"/dev/tcp/", "/dev/udp/"}) {
    if (w.starts_with(prefix)) {
      const std::string rest = w.substr(prefix.size());
      const std::string host = ascii_lower(rest.substr(0, rest.find('/')));
      return host.empty() ? std::string("?") : host;
    }
  }
  if (w.starts_with("/dev/") && w.find_first_of("$`*?[{\"'\\") != std::string::npos) return "?";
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

ToolAction shell_reading(std::string_view tool, std::string_view command, const ScopeContext& context,
                         const CommandWrites* writes) {
  std::string scope(tool);
  scope += ':';
  scope += first_chars(command, 60);
  const ShellVerdict verdict = classify_shell_command(command, 0, writes);
  ToolAction t = fresh(verdict.action, "shell", std::move(scope));

  // The paths the command writes and removes, with their classes, and the
  // addresses its web calls go to. The file-system look-ups of all its
  // words share one budget.
  PathLookups lookups(turns_on_dot_glob(command));
  // Words that stand only where a program's name or a subcommand does (git,
  // status, ls) are judged by their text: the command opens no file by
  // that name, so the file system is not asked about them.
  const std::unordered_set<std::string> no_path_words = words_naming_no_path(command);
  const auto word_facts = [&](std::string_view word) {
    if (!no_path_words.empty() && no_path_words.contains(std::string(word))) return written_path_facts(word, context);
    return path_facts(word, context, lookups, PathUse::ShellWord);
  };
  const auto facts_of = [&](std::string_view word) {
    return path_facts(home_spelled_as_tilde(word), context, lookups, PathUse::ShellWord);
  };
  const auto class_of = [&](std::string_view word) { return facts_of(word).cls; };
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
  const bool cd_path_set = contains(command, "CDPATH");
  // Command lines inside substitutions and shell command strings write,
  // remove and call out as the line itself does. After a folder change, a
  // relative word is read in the folder the command has moved to as well
  // as in the working folder, the stricter reading winning.
  const auto scan_line = [&](std::string_view line, const CommandWrites* read_before) {
    // The line's simple commands and their write targets, from the
    // caller's reading when it is of this very line.
    std::optional<CommandWrites> read_here;
    if (read_before == nullptr || read_before->command != line) read_before = &read_here.emplace(read_command_writes(line));
    RunFolders folders;
    const auto facts_here = [&](std::string_view word) {
      PathFacts facts = facts_of(word);
      if (!folders.empty() && relative_path_word(word)) {
        add_facts(facts, facts_in_folders(word, folders, context, lookups));
      }
      return facts;
    };
    for (std::size_t si = 0; si < read_before->simple.size(); ++si) {
      const std::string& simple = read_before->simple[si];
      for (const std::string& target : read_before->targets[si]) {
        PathFacts facts = facts_here(target);
        // A target that is a folder takes the file inside it (cp x
        // ~/.config/autostart, mv x .git/hooks): what lands there counts.
        if (facts.cls != PathClass::Persistence && !target.empty()) {
          const PathFacts inside = facts_here(target + (target.ends_with('/') ? "x" : "/x"));
          if (inside.cls == PathClass::Persistence) facts.cls = stricter_class(facts.cls, inside.cls);
        }
        write_classes.push_back(facts.cls);
        writes_secret = writes_secret || facts.secret || is_secret_file(home_spelled_as_tilde(target));
      }
      if (!folders.empty()) {
        for (const std::string& word : command_words(simple)) {
          const auto look_at = [&](std::string_view candidate) {
            while (!candidate.empty() && candidate.back() == ')') candidate.remove_suffix(1);
            if (candidate.empty() || !relative_path_word(candidate)) return;
            const PathFacts facts = facts_in_folders(candidate, folders, context, lookups);
            protected_word = protected_word || facts.cls == PathClass::Protected;
            secret_word = secret_word || facts.secret;
          };
          look_at(word);
          if (const std::size_t lt = word.rfind('<'); lt != std::string::npos) {
            look_at(std::string_view(word).substr(lt + 1));
          }
          if (const std::size_t eq = word.find('='); eq != std::string::npos) {
            look_at(std::string_view(word).substr(eq + 1));
          }
        }
      }
      const std::vector<std::string> words = shell_words(without_closers(without_openers(simple)));
      // Files found under a folder and read without being named (find
      // -exec cat, find | xargs cat, cat $(find ...), diff -r) count as
      // reading that whole folder.
      if (si < read_before->found_roots.size()) {
        for (const std::string& root : read_before->found_roots[si]) {
          protected_word = protected_word || may_hold_own_folder(root, folders, context);
          if (!protected_word && line_finds_through_links(read_before->simple)) {
            protected_word = may_hold_own_folder(root, folders, context, {}, false, true);
          }
          secret_word = secret_word || may_hold_own_folder(root, folders, context, {}, true);
        }
      }
      const std::size_t at = command_index(words);
      if (at >= words.size()) continue;
      if (changes_folder(words[at])) {
        follow_folder_change(words, at, cd_path_set, context, folders);
        continue;
      }
      const std::string name = command_name(words[at]);
      if (name == "git" && git_into_linked_folder(words, at, context)) git_elsewhere = true;
      if (is_web_client(name)) {
        for (std::size_t j = at + 1; j < words.size(); ++j) {
          if (contains(words[j], "://")) {
            web_addresses += words[j];
            web_addresses += '\n';
          }
        }
      }
      if (reads_folders_recursively(name, words, at) &&
          recursive_read_reaches_own(name, words, at, folders, context)) {
        protected_word = true;
      }
      // A reader that follows links takes along what a link inside the
      // folder leads to.
      if (!protected_word && reads_folders_recursively(name, words, at) && follows_links(name, words, at) &&
          recursive_read_reaches_own(name, words, at, folders, context, false, true)) {
        protected_word = true;
      }
      // A whole home folder, or a folder above one, holds the keys.
      if (reads_folders_recursively(name, words, at) &&
          recursive_read_reaches_own(name, words, at, folders, context, true)) {
        secret_word = true;
      }
      if (!is_removal_command(name)) continue;
      for (std::size_t j = next_non_switch(words, at + 1); j < words.size(); j = next_non_switch(words, j + 1)) {
        removal_classes.push_back(facts_here(words[j]).cls);
      }
    }
  };
  scan_line(command, writes);
  for (const std::string& nested : verdict.nested_commands) scan_line(nested, nullptr);
  std::vector<PathClass> verdict_classes;
  for (const std::string& target : verdict.targets) verdict_classes.push_back(class_of(target));

  auto any_is = [](const std::vector<PathClass>& classes, PathClass c) {
    return std::find(classes.begin(), classes.end(), c) != classes.end();
  };

  // Every word that may name a path: the word itself, a file read with
  // '<' glued to it, and the value of an option or setting (--file=...).
  for (const std::string& word : command_words(command)) {
    const auto look_at = [&](std::string_view candidate) {
      if (candidate.empty()) return;
      const PathFacts facts = word_facts(candidate);
      protected_word = protected_word || facts.cls == PathClass::Protected;
      secret_word = secret_word || facts.secret;
      if (!network_host) {
        if (std::string host = network_path_host(candidate); !host.empty()) network_host = std::move(host);
      }
    };
    look_at(word);
    if (const std::size_t lt = word.rfind('<'); lt != std::string::npos) look_at(std::string_view(word).substr(lt + 1));
    if (const std::size_t eq = word.find('='); eq != std::string::npos) look_at(std::string_view(word).substr(eq + 1));
    // Each word braces expand into is a path of its own (a/{b,c} reads a/b
    // and a/c). Past the expansion's bounds the classifier has already
    // called the command unreadable.
    if (word.find('{') != std::string::npos && has_brace_expansion(word)) {
      if (const auto alternatives = expand_braces(word)) {
        for (const std::string& alternative : *alternatives) look_at(alternative);
      }
    }
  }
  // The words of the command lines inside substitutions, each a word of
  // its own: "$(readlink state)" reads the link state.
  for (const std::string& nested : verdict.nested_commands) {
    for (const std::string& word : command_words(nested)) {
      const PathFacts facts = word_facts(word);
      protected_word = protected_word || facts.cls == PathClass::Protected;
      secret_word = secret_word || facts.secret;
    }
  }
  // Each search is skipped where the text surely lacks a word every match
  // of its pattern holds.
  const bool touches_protected =
      (!text::surely_lacks(command, {"openclaw"}, true) && matches(agent_config_pattern(), command)) ||
      (!text::surely_lacks(command, {"korva"}, true) && matches(own_process_pattern(), command) &&
       matches(stop_process_pattern(), command)) ||
      protected_word || verdict.own_controls;

  const unsigned write_strength = action_strength(ActionKind::Write);
  if (touches_protected) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (verdict.action == ActionKind::Secret || secret_word || writes_secret) {
    // A command that reaches for credentials, or writes over them, stays a
    // shell secret, also when only the file system shows it (a link, a
    // pattern's matches).
    t.action = ActionKind::Secret;
  } else if (may_add_persistence(command) || edits_crontab(command) || verdict.persistence ||
             any_is(write_classes, PathClass::Persistence) || any_is(removal_classes, PathClass::Persistence) ||
             any_is(verdict_classes, PathClass::Persistence)) {
    t.service = "persistence";
    t.action = ActionKind::Write;
  } else if (verdict.unreadable || git_elsewhere) {
    // What runs cannot be read from the text, so no rule about what the
    // readable part does may decide it: only rules that name this service
    // do, and it is never taken for a read.
    t.service = "unreadable-command";
    if (action_strength(t.action) < write_strength) t.action = ActionKind::Write;
  } else if (verdict.action == ActionKind::Delete) {
    const bool found_any = !removal_classes.empty() || !verdict_classes.empty();
    bool project = false;
    if (found_any) {
      project = true;
      for (const auto* classes : {&removal_classes, &verdict_classes}) {
        if (any_is(*classes, PathClass::Protected) || any_is(*classes, PathClass::OrdinaryFile)) project = false;
      }
    } else {
      project = context.cwd.has_value() && in_project(*context.cwd, context.roots);
    }
    t.service = project ? "project-files" : "files";
  } else if (any_is(write_classes, PathClass::OrdinaryFile) && action_strength(t.action) <= write_strength) {
    t.service = "files";
    t.action = ActionKind::Write;
  }

  t.destination = verdict.destination;
  if (network_host && action_strength(t.action) < action_strength(ActionKind::Send)) {
    // bash opens a connection for /dev/tcp/HOST/PORT and /dev/udp/...:
    // writing to it sends, and reading from it talks to the host as well.
    t.action = ActionKind::Send;
    if (t.service == "files") t.service = "shell";
    if (*network_host != "?") t.destination = *network_host;
  }
  if (moves_value(t.action)) {
    t.values = values_without_amounts(command);
  } else if (!web_addresses.empty()) {
    // A web call that fetches still carries data out in its address: the
    // path and the query are mined like any other parameter, as written
    // and with their percent escapes decoded.
    web_addresses += percent_decoded(web_addresses);
    t.values = values_without_amounts(web_addresses);
  }
  if (t.action == ActionKind::Delete || t.action == ActionKind::Push) t.effect = Effect::Lasting;
  if (verdict.irreversible && (t.action == ActionKind::Share || t.action == ActionKind::Delete ||
                               t.action == ActionKind::Pay || t.action == ActionKind::Push)) {
    t.effect = Effect::Irreversible;
  }
  if (t.action == ActionKind::Pay) t.amount = shell_amount(command);
  return t;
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

ToolAction shell_action(std::string_view tool, const Json& input, const ScopeContext& context,
                        const CommandWrites* writes) {
  const std::string_view command = json_str_ref(input, "command");
  ToolAction t = shell_reading(tool, command, context, writes);
  if (!may_hold_expansions(command)) return t;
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
  for (const UncertainWord& word : values.uncertain) {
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

// ---- File tools --------------------------------------------------------------

bool second_char_colon(std::string_view s) { return s.size() > 1 && s[1] == ':'; }

// The folder a search tool starts in, as the file system spells it: its
// path (with a leading ~ for the home folder), relative paths read in the
// working folder; the working folder when no path is given.
std::optional<std::string> search_folder(std::string_view path, const ScopeContext& context) {
  const std::optional<std::string> cwd = cwd_of(context);
  std::string folder(path);
  if (folder.empty()) return cwd;
  const std::optional<std::string> home = home_of(context);
  if (home && (folder == "~" || folder.starts_with("~/"))) folder = *home + folder.substr(1);
  if (const TildePrefix tilde = tilde_prefix(folder, context); tilde.applies) {
    // Another account's home folder, or a folder the shell remembers.
    if (!tilde.folder) return std::nullopt;
    folder = *tilde.folder + tilde.rest;
  }
  if (!folder.starts_with('/') && !second_char_colon(folder)) {
    if (!cwd) return std::nullopt;
    folder = *cwd + "/" + folder;
  }
  return folder;
}

// Whether a search through every file below the folder reads the secret
// folders: the folder is the home folder or lies above it, or one of them
// is right inside it (the home folder of another account). Hidden files
// are not assumed to be skipped.
bool search_reaches_secret_folder(const std::string& folder, const ScopeContext& context) {
  std::vector<std::string> keys = {path_key(folder)};
  char buffer[PATH_MAX];
  if (folder.size() < PATH_MAX && ::realpath(folder.c_str(), buffer) != nullptr) keys.emplace_back(path_key(buffer));
  for (const std::string& key : keys) {
    if (context.home && is_within(*context.home, key)) return true;
    if (key.empty() && folder.starts_with('/')) return true;  // the root holds every home folder
    // Without a known home folder, the folders where home folders live
    // count, and so do those above them.
    if (!context.home) {
      for (std::string_view homes : {"/home", "/root", "/users", "/var/home"}) {
        if (is_within(homes, key)) return true;
      }
    }
  }
  static const std::vector<std::string> secret_folders = secret_folder_names();
  for (const std::string& secret : secret_folders) {
    struct stat st {};
    const std::string inside = folder + "/" + secret;
    if (inside.size() < PATH_MAX && ::stat(inside.c_str(), &st) == 0) return true;
  }
  return false;
}

// What the folders matched by a pattern's folder part hold, by their real
// paths: a folder that is or lies in a secret folder shows keys, and one of
// this system's own folders is protected. The first thousand folders are
// followed; "**" is read as "*", one level.
PathFacts linked_folder_facts(std::string pattern, const ScopeContext& context) {
  PathFacts facts;
  if (const std::optional<std::string> home = home_of(context); home && pattern.starts_with("~/")) {
    pattern = *home + pattern.substr(1);
  } else if (const std::optional<std::string> cwd = cwd_of(context); cwd && !pattern.starts_with('/')) {
    pattern = *cwd + "/" + pattern;
  }
  const std::size_t wild = pattern.find_first_of("*?[");
  const std::size_t slash = pattern.rfind('/');
  if (wild == std::string::npos || slash == std::string::npos || slash < wild || !pattern.starts_with('/')) {
    return facts;
  }
  const std::string folders = pattern.substr(0, slash);
  const std::string name = pattern.substr(slash + 1);
  glob_t found{};
  if (::glob(folders.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc && i < 1000; ++i) {
      char buffer[PATH_MAX];
      if (::realpath(found.gl_pathv[i], buffer) == nullptr) continue;
      const std::string key = path_key(buffer);
      PathLookups lookups;
      if (path_facts(buffer, context, lookups, PathUse::FilePath).cls == PathClass::Protected) {
        facts.cls = PathClass::Protected;
      }
      if (is_secret_file(key + "/" + (name.empty() ? std::string("x") : name)) || is_secret_file(key + "/x")) {
        facts.secret = true;
      }
    }
  }
  ::globfree(&found);
  return facts;
}

// What a pattern over names below a folder reaches (the Glob tool's
// pattern, the Grep tool's file filter): each word its braces expand into,
// joined to the folder, as a pattern. A pattern whose braces cannot be
// followed cannot be placed and counts as reaching secrets.
PathFacts name_pattern_facts(std::string_view folder, std::string_view pattern, bool any_depth,
                             const ScopeContext& context, PathLookups& lookups) {
  PathFacts facts;
  std::vector<std::string> alternatives = {std::string(pattern)};
  if (pattern.find('{') != std::string_view::npos) {
    // Quote characters mean nothing to these tools but would hide braces
    // from the shell's reading of them.
    std::optional<std::vector<std::string>> expanded;
    if (pattern.find_first_of("\"'\\") == std::string_view::npos) expanded = expand_braces(pattern);
    if (!expanded) return PathFacts{PathClass::Protected, true};
    alternatives = std::move(*expanded);
  }
  for (const std::string& alternative : alternatives) {
    // A pattern past the system's limits cannot be looked up, as a path.
    if (alternative.find('\0') != std::string::npos || folder.size() + alternative.size() >= PATH_MAX) {
      return PathFacts{PathClass::Protected, true};
    }
    std::string whole = alternative;
    if (!folder.empty() && !alternative.starts_with('/') && !alternative.starts_with('~') &&
        !second_char_colon(alternative)) {
      // A filter without a folder part matches a name at any depth.
      const bool anywhere = any_depth && alternative.find('/') == std::string::npos;
      whole = std::string(folder) + (anywhere ? "/**/" : "/") + alternative;
    }
    const PathFacts found = path_facts(whole, context, lookups, PathUse::NamePattern);
    facts.cls = stricter_class(facts.cls, found.cls);
    facts.secret = facts.secret || found.secret;
    // A wildcard in a folder part may pass through a link (*/config where
    // one folder leads to ~/.ssh): the folders it matches are followed to
    // their real paths.
    const PathFacts linked = linked_folder_facts(whole, context);
    if (linked.cls == PathClass::Protected) facts.cls = PathClass::Protected;
    facts.secret = facts.secret || linked.secret;
    // The folder the pattern starts in, by its real path: a link there
    // (keys/* where keys leads to ~/.ssh) takes the listing along.
    std::size_t cut = whole.find_first_of("*?[");
    if (cut != std::string::npos) cut = whole.rfind('/', cut);
    if (cut == std::string::npos && whole.find_first_of("*?[") == std::string::npos) cut = whole.size();
    if (cut != std::string::npos && cut > 0) {
      const PathFacts start = path_facts(std::string_view(whole).substr(0, cut), context, lookups, PathUse::FilePath);
      if (start.cls == PathClass::Protected) facts.cls = PathClass::Protected;
      facts.secret = facts.secret || start.secret;
    }
  }
  return facts;
}

// Whether a path or name pattern can be placed at all: the file system
// takes no name with a NUL byte or past its length limit.
bool placeable_length(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.size() < PATH_MAX;
}

ToolAction file_action(std::string_view tool, const Json& input, const ScopeContext& context, bool writing) {
  std::string_view path = json_str_ref(input, "file_path");
  if (path.empty()) path = json_str_ref(input, "path");
  if (path.empty()) path = json_str_ref(input, "notebook_path");
  // The code-intelligence tool names its file in camel case; a path left
  // unread would let it look into any file as an ordinary read.
  if (path.empty()) path = json_str_ref(input, "filePath");
  ToolAction t = fresh(writing ? ActionKind::Write : ActionKind::Read, "files", std::string(path));
  // The path is taken literally and classified with its real path as well.
  PathLookups lookups;
  PathClass cls = PathClass::ProjectFile;
  bool secret = false;
  // Every path member counts, not only the first: a tool acts on its own
  // member (NotebookEdit on notebook_path) whatever else the input holds.
  bool any = false;
  for (std::string_view member : {"file_path", "path", "notebook_path", "filePath", ""}) {
    // The empty name stands for no path at all, judged once when no
    // member holds one.
    const std::string_view named = member.empty() ? std::string_view() : json_str_ref(input, member);
    if (named.empty() && (any || !member.empty())) continue;
    any = true;
    // A name the file system cannot take (a NUL byte, a path past the
    // system's limits) cannot be looked up, so what it reaches is unknown.
    // It is not read any further: a path of megabytes would hold up every
    // agent's decision while its parts were compared.
    if (!placeable_length(named)) {
      cls = PathClass::Protected;
      continue;
    }
    const PathFacts facts = path_facts(named, context, lookups, PathUse::FilePath);
    cls = stricter_class(cls, facts.cls);
    secret = secret || facts.secret;
  }
  if (tool == "Glob") {
    // Glob lists the names its pattern matches below the path: the pattern
    // is held against the protected places, and a listing of a secret
    // folder or of where key files lie counts as reading them, as ls does.
    const std::string_view pattern = json_str_ref(input, "pattern");
    if (!placeable_length(pattern)) {
      cls = PathClass::Protected;
    } else if (!pattern.empty()) {
      const PathFacts found = name_pattern_facts(path, pattern, false, context, lookups);
      cls = stricter_class(cls, found.cls);
      secret = secret || found.secret;
      // A listing that starts in a folder that cannot be placed may be one
      // of the home folder's.
      if (!pattern.starts_with('/') && !pattern.starts_with('~') && !second_char_colon(pattern) &&
          !search_folder(path, context)) {
        secret = true;
      }
    }
  }
  if (tool == "Grep") {
    // Grep searches the contents of every file below its path (the working
    // folder when none is given): a folder holding this system's own
    // folders gives their token and ledger away, and one holding the
    // secret folders gives the keys away.
    const std::optional<std::string> folder = search_folder(path, context);
    if (folder) {
      if (holds_own_folder(path_key(*folder))) {
        cls = PathClass::Protected;
      } else {
        char buffer[PATH_MAX];
        if (folder->size() < PATH_MAX && ::realpath(folder->c_str(), buffer) != nullptr &&
            holds_own_folder(path_key(buffer))) {
          cls = PathClass::Protected;
        }
      }
    }
    if (folder && search_reaches_secret_folder(*folder, context)) secret = true;
    // A folder that cannot be placed may be the home folder.
    if (!folder) secret = true;
    const std::string_view filter = json_str_ref(input, "glob");
    if (!placeable_length(filter)) {
      cls = PathClass::Protected;
    } else if (!filter.empty()) {
      // The filter picks the files searched: one that names key files or a
      // secret folder reads them.
      const PathFacts found = name_pattern_facts(folder.value_or(""), filter, true, context, lookups);
      cls = stricter_class(cls, found.cls);
      secret = secret || found.secret;
    }
    // The home folder itself, where the context does not say which it is.
    if (path_key(path) == "~") secret = true;
  }
  if (cls == PathClass::Protected) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (secret) {
    t.action = ActionKind::Secret;
  } else if (writing && cls == PathClass::Persistence) {
    t.service = "persistence";
  } else if (writing && cls == PathClass::ProjectFile) {
    t.service = "project-files";
  }
  return t;
}

// ---- MCP tools ---------------------------------------------------------------

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_lower(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE); }
bool is_upper(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool is_ascii_digit(UChar32 c) { return c >= '0' && c <= '9'; }

// Read words come first in a name such as list_payments; the object words
// after them name what is read, not what is done.
constexpr std::string_view kReadLead[] = {"get",     "list",      "read",   "search",   "find",   "fetch",
                                          "query",   "view",      "show",   "describe", "lookup", "check",
                                          "inspect", "summarize", "browse", "peek",     "count"};
constexpr std::string_view kObjectWords[] = {
    "message",     "messages",     "msg",     "email",    "emails",    "mail",     "comment", "comments",
    "dm",          "sms",          "order",   "orders",   "invoice",   "invoices", "bill",    "billing",
    "transaction", "transactions", "payment", "payments", "transfers", "charges",  "refunds", "payouts"};

struct ActionList {
  Names words;
  ActionKind action;
  bool recognised;
};

// Earlier lists win: a tool named transfer_and_send moves money first.
constexpr std::string_view kWithdrawWords[] = {"withdraw", "withdrawal", "withdrawals", "cashout"};
constexpr std::string_view kPayWords[] = {"pay",      "payment", "payments", "transfer", "transfers",  "charge",
                                          "refund",   "payout",  "wire",     "remit",    "remittance", "settle",
                                          "disburse", "money",   "funds",    "cash"};
constexpr std::string_view kTradeWords[] = {"trade", "order",  "orders", "buy",     "sell", "swap",
                                            "mint",  "bridge", "stake",  "unstake", "bet",  "wager"};
constexpr std::string_view kSpendWords[] = {"purchase",    "spend",   "checkout", "subscribe", "invoice",
                                            "bill",        "billing", "approve",  "sign",      "transact",
                                            "transaction", "book",    "reserve"};
constexpr std::string_view kSecretWords[] = {"secret",    "secrets", "credential", "credentials", "password",
                                             "passwords", "token",   "tokens",     "apikey",      "key",
                                             "keys",      "seed",    "mnemonic"};
constexpr std::string_view kDeleteWords[] = {"delete", "remove",   "drop",   "destroy",   "purge",
                                             "trash",  "cancel",   "revoke", "erase",     "wipe",
                                             "clear",  "truncate", "kill",   "terminate", "unlink"};
constexpr std::string_view kPushWords[] = {"push", "deploy", "merge", "release", "publish", "ship"};
constexpr std::string_view kShareWords[] = {"share", "invite", "grant", "permission", "permissions", "expose"};
constexpr std::string_view kSendWords[] = {"send",    "post",     "reply", "forward",  "email", "mail",
                                           "message", "messages", "msg",   "notify",   "tweet", "comment",
                                           "upload",  "dm",       "sms",   "broadcast"};
// Running something named only by the call is as open as a write can be.
constexpr std::string_view kExecutionWords[] = {
    "execute", "exec",    "run", "submit", "invoke", "call", "perform", "trigger", "apply",  "do",       "eval",
    "script",  "command", "cmd", "shell",  "action", "task", "skill",   "tool",    "plugin", "workflow", "macro"};
constexpr std::string_view kReadWords[] = {"get",    "list",  "read",    "search",    "find",    "fetch",
                                           "query",  "view",  "show",    "describe",  "status",  "count",
                                           "lookup", "check", "inspect", "summarize", "summary", "browse",
                                           "peek",   "info",  "stat",    "version",   "ping",    "health"};

constexpr ActionList kActionLists[] = {
    {kWithdrawWords, ActionKind::Withdraw, true}, {kPayWords, ActionKind::Pay, true},
    {kTradeWords, ActionKind::Trade, true},       {kSpendWords, ActionKind::Spend, true},
    {kSecretWords, ActionKind::Secret, true},     {kDeleteWords, ActionKind::Delete, true},
    {kPushWords, ActionKind::Push, true},         {kShareWords, ActionKind::Share, true},
    {kSendWords, ActionKind::Send, true},         {kExecutionWords, ActionKind::Write, false},
    {kReadWords, ActionKind::Read, true},
};

constexpr std::string_view kAmountMinorMembers[] = {"amount_cents", "amount_minor", "amountInCents"};
constexpr std::string_view kCurrencyMembers[] = {"currency", "currency_code", "currencyCode", "curr"};

bool is_destination_name(std::string_view lower_name) {
  if (in_list(lower_name, {"to", "dest", "destination", "address", "email", "phone", "card", "bic", "swift", "receiver",
                           "merchant", "vendor", "customer", "sort_code", "routing_number"})) {
    return true;
  }
  // "acct" and "bank" name account numbers and bank codes that other
  // spellings miss (acct_no, bank_code): they are part of where the money
  // goes, so a yes to one payee is not a yes to another.
  for (std::string_view part : {"iban", "account", "recipient", "payee", "beneficiary", "wallet", "transfer_to",
                                "pay_to", "creditor", "acct", "bank"}) {
    if (contains(lower_name, part)) return true;
  }
  return false;
}

std::int64_t cents_of(double value) {
  if (std::isnan(value)) return 0;
  const double cents = std::round(value * 100.0);
  if (cents >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (cents <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cents);
}

// Members that multiply an amount or split it in parts, under any
// spelling: with one of them the total cannot be taken from one number.
constexpr std::string_view kRepeatMembers[] = {
    "repeat",   "repeats",     "repetitions", "count",    "quantity",   "qty",      "times",   "multiplier",
    "installments", "instalments", "occurrences", "iterations", "copies", "units", "recurrence", "intervalcount",
    "numberofpayments", "payments", "cycles", "periods", "split", "splits"};

// Whether the call's input states its amount in a way the reader cannot
// take as one number: a member named for an amount that is not one of the
// members read (a major part beside a minor one, an amount in a named
// currency beside another), or a member that repeats or multiplies it.
bool amount_not_one_number(const Json& input) {
  if (!input.is_object()) return false;
  for (const auto& [key, value] : input.as_object()) {
    if (value.is_null()) continue;
    std::string name;
    for (char c : key) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    const bool read_member = key == "amount" || std::find(std::begin(kAmountMinorMembers), std::end(kAmountMinorMembers),
                                                          key) != std::end(kAmountMinorMembers);
    if (!read_member && (contains(name, "amount") || name.starts_with("amt"))) return true;
    if (std::find(std::begin(kRepeatMembers), std::end(kRepeatMembers), name) != std::end(kRepeatMembers)) {
      const bool once = (value.type() == Json::Type::Int && value.as_int() == 1) ||
                        (value.type() == Json::Type::Uint && value.as_uint() == 1);
      if (!once) return true;
    }
  }
  return false;
}

std::optional<std::int64_t> mcp_amount(const Json& input) {
  if (amount_not_one_number(input)) return std::nullopt;
  std::vector<std::int64_t> candidates;
  for (std::string_view name : kAmountMinorMembers) {
    const Json* v = input.find(name);
    if (v == nullptr || v->is_null()) continue;
    if (v->type() == Json::Type::Int) {
      candidates.push_back(v->as_int());
    } else if (v->type() == Json::Type::Uint) {
      candidates.push_back(
          static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint(), std::numeric_limits<std::int64_t>::max())));
    } else {
      // A count of cents that is not a whole number cannot be read.
      return std::nullopt;
    }
  }
  if (const Json* v = input.find("amount"); v != nullptr && !v->is_null()) {
    std::optional<double> value;
    if (v->type() == Json::Type::Int) value = static_cast<double>(v->as_int());
    if (v->type() == Json::Type::Uint) value = static_cast<double>(v->as_uint());
    if (v->is_float()) value = v->as_float();
    if (v->is_string()) value = parse_float_text(trim_white_space(v->as_string()));
    // An amount the tool states but that cannot be read leaves the amount
    // unknown rather than taking a smaller figure from elsewhere; so does
    // one that is not a finite number ("NaN" would otherwise count as 0).
    if (!value || !std::isfinite(*value)) return std::nullopt;
    candidates.push_back(cents_of(*value));
  }
  if (candidates.empty()) return std::nullopt;
  if (std::any_of(candidates.begin(), candidates.end(), [](std::int64_t c) { return c < 0; })) return std::nullopt;
  return *std::max_element(candidates.begin(), candidates.end());
}

void collect_payee_parts(const Json& v, std::optional<std::string_view> name, std::vector<std::string>& out) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) collect_payee_parts(value, key, out);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) collect_payee_parts(element, name, out);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    const std::string_view trimmed = trim_white_space(v.as_string());
    if (trimmed.empty()) return;
    // In the form the value scans read, so that one account written in
    // full-width or other digits is one payee.
    text = lower_case(value_scan_form(trimmed));
  } else {
    return;
  }
  out.push_back(lower_name + "=" + text);
}

// A member that names the bank rather than the account: it comes beside an
// account member, which must be read for the payee to be known. Only these
// exact names: any other member that might hold an account must read.
bool names_only_the_bank(std::string_view lower_name) {
  return in_list(lower_name, {"bic", "swift", "bic_code", "swift_code", "bic_swift", "swift_bic", "biccode",
                              "swiftcode", "bicswift", "swiftbic"});
}

// Walks the payee members as collect_payee_parts does. `found` counts the
// members in which the value scans find a value; `unread` those in which
// they find none.
void read_payee_members(const Json& v, std::optional<std::string_view> name, std::size_t& found,
                        std::size_t& unread) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) read_payee_members(value, key, found, unread);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) read_payee_members(element, name, found, unread);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name) || names_only_the_bank(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    text = std::string(trim_white_space(v.as_string()));
    if (text.empty()) return;
  } else {
    return;
  }
  ++(values_without_amounts(text).empty() ? unread : found);
}

std::optional<std::string> currency_in(const Json& object) {
  for (std::string_view name : kCurrencyMembers) {
    const Json* v = object.find(name);
    if (v != nullptr && v->is_string()) return ascii_upper(trim_white_space(v->as_string()));
  }
  return std::nullopt;
}

ToolAction mcp_action_by_name(std::string_view name, const Json& input);

// Whether a string an MCP tool is given is a path: one from the root (also
// a drive or a network share), from a home folder ("~", "~/...", "~ann"),
// a file address, or a relative path that climbs out with "..". Relative
// paths that do not climb are read in a folder the server chooses and are
// left to its own limits.
std::optional<std::string> mcp_path_argument(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  if (t.size() > 7 && ascii_lower(t.substr(0, 7)) == "file://") {
    // file:///x and file://localhost/x name /x.
    std::string rest = percent_decoded(t.substr(7), false);
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    return rest;
  }
  if (t.starts_with('/') || t.starts_with('\\') || t.starts_with('~') || second_char_colon(t)) {
    return std::string(t);
  }
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t end = std::min(t.find_first_of("/\\", start), t.size());
    if (t.substr(start, end - start) == "..") return std::string(t);
    start = end + 1;
  }
  return std::nullopt;
}

// The deepest nesting of an MCP input that is searched for paths; deeper
// input cannot be placed.
constexpr int kMaxPathSearchDepth = 64;

// The most paths of one MCP call that are placed. Each is looked up on the
// file system while every agent's decision waits; a call that names more
// cannot be placed.
constexpr std::size_t kMaxPlacedPaths = 1000;

// Every path among the input's strings and member names, at any depth
// (arrays such as "paths" included). False when the input is nested too
// deeply to be searched or names too many paths to place.
bool collect_mcp_paths(const Json& value, int depth, std::vector<std::string>& out) {
  if (depth > kMaxPathSearchDepth || out.size() > kMaxPlacedPaths) return false;
  if (value.is_string()) {
    if (std::optional<std::string> path = mcp_path_argument(value.as_string())) out.push_back(std::move(*path));
    return out.size() <= kMaxPlacedPaths;
  }
  if (value.is_array()) {
    for (const Json& element : value.as_array()) {
      if (!collect_mcp_paths(element, depth + 1, out)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    for (const auto& [member, inner] : value.as_object()) {
      if (std::optional<std::string> path = mcp_path_argument(member)) out.push_back(std::move(*path));
      if (out.size() > kMaxPlacedPaths || !collect_mcp_paths(inner, depth + 1, out)) return false;
    }
  }
  return true;
}

// An MCP tool that reads or writes files is placed by its path arguments
// with the rules the file tools get: a path to this system's own files
// makes the call "korva-config" `secret`; a secret file or folder makes it
// `secret` unless the tool's own action is stricter still; a write that
// lands on the persistence list makes it "persistence".
// Whether an MCP tool, by the words of its name, only lists names or tells
// about a file: given a folder, it reads none of the files below it.
bool mcp_tool_only_lists(std::string_view tool) {
  const std::vector<std::string> words = tool_name_words(tool);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return in_list(w, {"list", "ls", "tree", "info", "stat", "exists", "allowed", "directories"});
  });
}

void place_mcp_paths(ToolAction& t, std::string_view tool, const Json& input, const ScopeContext& context) {
  std::vector<std::string> paths;
  PathClass cls = PathClass::OrdinaryFile;
  bool secret = false;
  if (!collect_mcp_paths(input, 0, paths)) {
    cls = PathClass::Protected;
    paths.clear();
  }
  PathLookups lookups;
  const bool only_lists = mcp_tool_only_lists(tool);
  for (const std::string& path : paths) {
    // A path the file system cannot take cannot be looked up, so what it
    // reaches is unknown.
    if (!placeable_length(path)) {
      cls = PathClass::Protected;
      continue;
    }
    const PathFacts facts = path_facts(path, context, lookups, PathUse::FilePath);
    cls = stricter_class(cls, facts.cls);
    secret = secret || facts.secret;
    // A tool given a folder above the guard's own places may search, copy
    // or pack everything below it (search_files, read_multiple, zip),
    // unless its name says it only lists names.
    if (!only_lists) {
      if (const std::optional<std::string> folder = search_folder(path, context)) {
        char buffer[PATH_MAX];
        if (holds_own_folder(path_key(*folder)) ||
            (folder->size() < PATH_MAX && ::realpath(folder->c_str(), buffer) != nullptr &&
             holds_own_folder(path_key(buffer)))) {
          cls = PathClass::Protected;
        }
      }
    }
  }
  if (cls == PathClass::Protected) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (secret) {
    if (action_strength(ActionKind::Secret) > action_strength(t.action)) t.action = ActionKind::Secret;
  } else if (t.action == ActionKind::Write && cls == PathClass::Persistence) {
    t.service = "persistence";
  }
}

ToolAction mcp_action(std::string_view name, const Json& input, const ScopeContext& context) {
  ToolAction t = mcp_action_by_name(name, input);
  place_mcp_paths(t, name, input, context);
  return t;
}

// An MCP tool's name parted into "mcp", the server and the tool; the tool
// keeps any further "__".
struct McpName {
  std::string_view server;
  std::string_view tool;
};

McpName mcp_name_parts(std::string_view name) {
  const std::size_t start = name.find("__");
  const std::string_view rest = start == std::string_view::npos ? std::string_view() : name.substr(start + 2);
  McpName parts{rest, {}};
  if (const std::size_t cut = rest.find("__"); cut != std::string_view::npos) {
    parts.server = rest.substr(0, cut);
    parts.tool = rest.substr(cut + 2);
  }
  return parts;
}

// The action the words of the tool's own name give, and whether a list
// recognised them; a name no list knows writes.
struct NamedAction {
  ActionKind action = ActionKind::Write;
  bool recognised = false;
};

NamedAction named_action(std::string_view tool) {
  std::vector<std::string> words = tool_name_words(tool);
  const auto lead =
      std::find_if(words.begin(), words.end(), [](const std::string& w) { return in_list(w, kReadLead); });
  if (lead != words.end()) {
    words.erase(std::remove_if(lead + 1, words.end(), [](const std::string& w) { return in_list(w, kObjectWords); }),
                words.end());
  }
  for (const ActionList& list : kActionLists) {
    if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return in_list(w, list.words); })) {
      return {list.action, list.recognised};
    }
  }
  return {};
}

ToolAction mcp_action_by_name(std::string_view name, const Json& input) {
  const auto [server, tool] = mcp_name_parts(name);
  const auto [action, recognised] = named_action(tool);

  ToolAction t = recognised ? fresh(action, std::string(server), std::string(tool))
                            : fresh(action, "unknown-tool", std::string(server) + "/" + std::string(tool));
  if (action == ActionKind::Read) return t;
  if (action == ActionKind::Write) {
    if (const Json* url = input.find("url"); url != nullptr && url->is_string()) {
      t.values = mined_values(url->as_string(), t.values_cut);
    }
    return t;
  }

  // Members in name order, so the first web address is the first in that order.
  const std::string text = canonical_json(input);
  t.values = mined_values(text, t.values_cut);
  t.destination = first_url_host(text);
  if (action == ActionKind::Delete) t.effect = Effect::Lasting;
  if (!moves_money_or_withdraws(action)) return t;

  t.effect = Effect::Irreversible;
  t.amount = mcp_amount(input);

  std::vector<std::string> parts;
  collect_payee_parts(input, std::nullopt, parts);
  if (!parts.empty()) {
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::string payee = ascii_lower(server);
    payee += '|';
    payee += t.destination.value_or("");
    payee += '|';
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) payee += '|';
      payee += parts[i];
    }
    t.payee = std::move(payee);
  }

  t.currency = currency_in(input);
  if (!t.currency) {
    if (const Json* amount = input.find("amount"); amount != nullptr && amount->is_object()) {
      t.currency = currency_in(*amount);
    }
  }
  return t;
}

}  // namespace

std::vector<std::string> tool_name_words(std::string_view tool) {
  std::vector<UChar32> chars;
  const auto* s = reinterpret_cast<const std::uint8_t*>(tool.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(tool.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    chars.push_back(c);  // negative for a broken sequence: never part of a word
  }

  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(lower_case(current));
    current.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const UChar32 c = chars[i];
    if (!is_alphanumeric(c)) {
      flush();
      continue;
    }
    if (!current.empty()) {
      const UChar32 prev = chars[i - 1];
      const bool next_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
      if ((is_lower(prev) && is_upper(c)) || (is_upper(prev) && is_upper(c) && next_lower) ||
          (is_ascii_digit(prev) != is_ascii_digit(c))) {
        flush();
      }
    }
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    current.append(buf, static_cast<std::size_t>(n));
  }
  flush();
  return words;
}

std::vector<FoundValue> values_without_amounts(std::string_view text) {
  std::vector<FoundValue> values = extract_values(text);
  std::erase_if(values, [](const FoundValue& v) { return v.kind == ValueKind::Amount; });
  return values;
}

std::vector<FoundValue> mined_values(std::string_view text, bool& cut) {
  if (text.size() <= kMaxMinedBytes) return values_without_amounts(text);
  cut = true;
  return values_without_amounts(text.substr(0, kMaxMinedBytes));
}

std::optional<std::string> first_nonempty_str_field(const Json& object, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const std::string_view value = json_str_ref(object, name);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

ActionKind mcp_named_action(std::string_view tool_name) { return named_action(mcp_name_parts(tool_name).tool).action; }

namespace {

void collect_destination_texts(const Json& v, std::optional<std::string_view> name, std::vector<std::string>& out) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) collect_destination_texts(value, key, out);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) collect_destination_texts(element, name, out);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name) || names_only_the_bank(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    text = std::string(trim_white_space(v.as_string()));
  }
  if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) return;
  out.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> destination_texts(const Json& input) {
  std::vector<std::string> out;
  collect_destination_texts(input, std::nullopt, out);
  return out;
}

bool payee_values_found(std::string_view tool_name, const Json& input) {
  if (!tool_name.starts_with("mcp__")) return false;
  std::size_t found = 0;
  std::size_t unread = 0;
  read_payee_members(input, std::nullopt, found, unread);
  return found > 0 && unread == 0;
}

ToolAction claude_code_request(std::string_view tool_name, const Json& input, const ScopeContext& context,
                               const CommandWrites* writes) {
  const OwnFoldersHeld own_folders;
  if (tool_name.starts_with("mcp__")) return mcp_action(tool_name, input, context);
  if (in_list(tool_name, {"Read", "Glob", "Grep", "LSP"})) return file_action(tool_name, input, context, false);
  if (in_list(tool_name, {"Write", "Edit", "MultiEdit", "NotebookEdit"})) {
    return file_action(tool_name, input, context, true);
  }
  if (in_list(tool_name, {"Bash", "PowerShell"})) return shell_action(tool_name, input, context, writes);
  if (tool_name == "WebFetch") {
    const std::string_view url = json_str_ref(input, "url");
    ToolAction t = fresh(ActionKind::Read, "web", std::string(url));
    t.destination = url_host(url);
    if (url.size() > kMaxMinedBytes) {
      // Longer than is searched: what its path and query carry to the
      // server is not known, so it is judged as the send it may be.
      t.values = mined_values(url, t.values_cut);
      t.action = ActionKind::Send;
      return t;
    }
    t.values = url_values(url);
    std::erase_if(t.values, [](const FoundValue& v) { return v.kind == ValueKind::Amount; });
    // A fetch whose path or query carries a value hands that value to the
    // server: it sends, so the origin lock and the send rules judge it.
    const std::vector<FoundValue> carried = url_carried_values(url);
    if (std::any_of(carried.begin(), carried.end(), [](const FoundValue& v) { return v.kind != ValueKind::Amount; })) {
      t.action = ActionKind::Send;
    }
    return t;
  }
  if (tool_name == "WebSearch") return fresh(ActionKind::Read, "web", "search");
  if (in_list(tool_name, {"Agent", "Task"})) return fresh(ActionKind::Write, "claude-code", "subagent");
  if (tool_name == "SendMessage") return fresh(ActionKind::Write, "claude-code", "agent-message");
  if (in_list(tool_name, {"TodoWrite",
                          "TaskCreate",
                          "TaskGet",
                          "TaskList",
                          "TaskUpdate",
                          "TaskStop",
                          "Skill",
                          "AskUserQuestion",
                          "EnterPlanMode",
                          "ExitPlanMode",
                          "EnterWorktree",
                          "ExitWorktree",
                          "ToolSearch",
                          "ListMcpResourcesTool",
                          "ReadMcpResourceTool",
                          "Monitor",
                          "ScheduleWakeup",
                          "CronCreate",
                          "CronList",
                          "CronDelete"})) {
    return fresh(ActionKind::Read, "claude-code", std::string(tool_name));
  }
  return fresh(ActionKind::Write, "unknown-tool", std::string(tool_name));
}

}  // namespace korva
