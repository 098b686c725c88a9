#include "core/action/path_class.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/action/lower_case.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

const std::vector<std::string>& own_folder_keys_now();

std::string slashes_forward(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

using text::contains;
using text::strip_quotes;

// True when the second character (not byte) of the text is ':', as in a
// drive such as c:.
bool second_char_is_colon(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i < s.size() && s[i] == ':';
}

std::string_view last_part(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

const Regex& persistence_folder_pattern() {
  static const Regex re(
      "(/microsoft/windows/start menu/programs/startup/|/start menu/programs/startup/|/\\.config/systemd/user/"
      "|/etc/systemd/|/etc/cron|/var/spool/cron|/library/launchagents/|/library/launchdaemons/"
      "|/\\.config/autostart/|/\\.git/hooks/|/etc/profile|/etc/rc\\.local|/etc/init\\.d/"
      // Also the user's own service and program folders, git's own
      // settings, and the project files that tools run on their own: an
      // .envrc, an editor's task list, a repository's settings and hooks.
      "|/\\.local/share/systemd/user/|/\\.local/bin/|/\\.config/git/config$|(?:^|/)\\.vscode/tasks\\.json$"
      "|(?:^|/)\\.git/config$|^\\.git/hooks/)");
  return re;
}

// A part such as progra~1 or docume~2.txt: up to the first '.', one to six
// characters, '~' and ASCII digits.
bool is_short_name(std::string_view part) {
  const std::string_view stem = part.substr(0, part.find('.'));
  const std::size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 >= stem.size()) return false;
  for (std::size_t i = tilde + 1; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9') return false;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tilde; ++i) {
    if ((static_cast<unsigned char>(stem[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars >= 1 && chars <= 6;
}

bool has_short_name(std::string_view key) {
  std::size_t i = 0;
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (is_short_name(key.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

// Windows reports some canonical paths with a verbatim prefix; the own
// folders are compared without it.
std::string drop_verbatim_prefix(std::string s) {
  if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + s.substr(8);
  if (s.starts_with("\\\\?\\")) return s.substr(4);
  return s;
}

std::optional<std::string> program_folder() {
  std::error_code ec;
  // The kernel already gives the program's canonical path here, so one
  // call answers without walking the folders.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ec.clear();
    exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }
  std::string text = drop_verbatim_prefix(exe.string());
  const std::string parent = std::filesystem::path(text).parent_path().string();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> resolve_word(std::string t, const ScopeContext& context) {
  if (t.empty() || t.find_first_of("$%`") != std::string::npos) return std::nullopt;
  if (t == "~" || t.starts_with("~/")) {
    if (!context.home) return std::nullopt;
    t = *context.home + t.substr(1);
  }
  if (!t.starts_with('/') && !second_char_is_colon(t)) {
    if (!context.cwd) return std::nullopt;
    t = *context.cwd + "/" + t;
  }
  return normalize_parts(t);
}

// Files that make something run later besides the shell start-up files:
// aliases the shell reads, git's own settings, and a folder's .envrc.
bool is_persistence_name(std::string_view name) {
  return name == ".bash_aliases" || name == ".gitconfig" || name == ".envrc";
}

// A program in the person's own ~/bin runs whenever its name is typed.
bool in_home_bin(std::string_view key, const ScopeContext& context) {
  if (!context.home) return false;
  // Within home + "/bin", compared in place rather than built as a text.
  const std::string_view home = *context.home;
  const std::size_t bin = home.size() + 4;
  return key.size() > bin && key.starts_with(home) && key.substr(home.size(), 4) == "/bin" && key[bin] == '/';
}

PathClass classify_unresolved(std::string_view t) {
  const std::string_view name = last_part(t);
  if (contains(t, ".claude/") || contains(t, "halvion/korva") || contains(t, "halvion-korva/") ||
      contains(t, "programs/halvion korva") || name == "daemon.token" || name == "connector.token" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  if (is_persistence_path(t) || is_startup_file(name) || is_persistence_name(name) || contains(t, "$profile") ||
      t.starts_with("~/bin/") || t.starts_with("$home/bin/") || t.starts_with("${home}/bin/")) {
    return PathClass::Persistence;
  }
  return PathClass::OrdinaryFile;
}

PathClass classify_key(std::string_view key, const ScopeContext& context) {
  const std::string_view name = last_part(key);
  if (contains(key, "/halvion/korva") || contains(key, "/halvion-korva/") || contains(key, "/programs/halvion korva") ||
      name == "korva.yaml" || name == "daemon.token" || name == "connector.token" || name == "owner.key" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  for (const std::string& own : own_folder_keys_now()) {
    if (is_within(key, own)) return PathClass::Protected;
  }
  if (key.ends_with("/.openclaw/openclaw.json") || contains(key, "/.openclaw/state/") ||
      contains(key, "/.openclaw/extensions/korva") || name == ".claude.json") {
    return PathClass::Protected;
  }
  if (contains(key, "/.claude/") || key.starts_with(".claude/") || name == ".claude") {
    std::string_view sub;
    if (const std::size_t at = key.find("/.claude/"); at != std::string_view::npos) {
      sub = key.substr(at + 9);
      sub = sub.substr(0, sub.find('/'));
    }
    if ((name.starts_with("settings") && name.ends_with(".json")) || sub == "hooks" || name == ".claude") {
      if (context.home && is_within(key, *context.home + "/.claude")) return PathClass::Protected;
      if (in_project(key, context.roots)) return PathClass::Protected;
      // Without known projects a settings file cannot be placed, so it is
      // treated as the agent's own configuration.
      return context.roots.empty() ? PathClass::Protected : PathClass::Persistence;
    }
    if (name == "claude.md" || sub == "agents" || sub == "commands" || sub == "skills" || sub == "plugins") {
      return PathClass::Persistence;
    }
    if (sub == "projects") return PathClass::ProjectFile;
    return in_project(key, context.roots) ? PathClass::ProjectFile : PathClass::OrdinaryFile;
  }
  if (is_persistence_path(key) || is_startup_file(name) || is_persistence_name(name) ||
      name == "claude_desktop_config.json" || key.ends_with("/.cursor/mcp.json") || key.ends_with("/.vscode/mcp.json") ||
      in_home_bin(key, context)) {
    return PathClass::Persistence;
  }
  return in_project(key, context.roots) ? PathClass::ProjectFile : PathClass::OrdinaryFile;
}


ShellPathWord literal_word(std::string_view text) {
  ShellPathWord w;
  w.text = std::string(text);
  w.active.assign(text.size(), false);
  return w;
}

// What /proc shows of a process (any process: the number, self, a variable
// or a wildcard) that gives away its secrets: the environment, the memory,
// and the files reached through its root, working folder or open files.
const std::vector<PathPattern>& proc_secret_rules() {
  static const std::vector<PathPattern> rules = [] {
    std::vector<PathPattern> out;
    for (const char* base : {"**/proc/*/", "**/proc/*/task/*/"}) {
      for (const char* tail : {"environ", "mem", "root/**", "cwd/**", "fd/**", "map_files/**"}) {
        out.emplace_back(std::string(base) + tail);
      }
    }
    return out;
  }();
  return rules;
}

const std::vector<PathPattern>& secret_folder_rules() {
  static const std::vector<PathPattern> rules = {PathPattern("**/.ssh/**"), PathPattern("**/.aws/**"),
                                                 PathPattern("**/.gnupg/**")};
  return rules;
}

// The secret folders themselves: a folder named as a whole is read as a
// whole by the commands that take one (grep -r, tar, cp -r). Held against
// patterns whose matches the file system could not settle.
const std::vector<PathPattern>& secret_folder_itself_rules() {
  static const std::vector<PathPattern> rules = {PathPattern("**/.ssh"), PathPattern("**/.aws"),
                                                 PathPattern("**/.gnupg")};
  return rules;
}

// Whether some part of a '/'-separated, lower-case text is one of the
// folders that hold keys and credentials. Any part counts, not only a
// middle one: "~/.ssh", ".ssh/config" and "~/x/../.ssh" all reach it.
bool names_secret_folder(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view part = p.substr(start, end - start);
    if (part == ".ssh" || part == ".aws" || part == ".gnupg") return true;
    start = end + 1;
  }
  return false;
}

struct PatternRule {
  PathPattern pattern;
  PathFacts facts;
};

std::vector<PatternRule> make_rules(std::initializer_list<std::string_view> texts, PathClass cls, bool secret) {
  std::vector<PatternRule> out;
  for (std::string_view t : texts) out.push_back({PathPattern(t), PathFacts{cls, secret}});
  return out;
}

// The folder and path rules of classify_key, as patterns over a whole key.
const std::vector<PatternRule>& key_rules() {
  static const std::vector<PatternRule> rules = [] {
    // The program folders of the other platform ("halvion-korva",
    // "programs/halvion korva") are left out: a single '*' could stand for
    // them in any pattern, and here the running program's folder is one of
    // the own folders by its real path.
    std::vector<PatternRule> out = make_rules(
        {"**/halvion/korva**", "**/.openclaw/openclaw.json",
         "**/.openclaw/state/**", "**/.openclaw/extensions/korva**", "**/.claude/settings*.json", "**/.claude/hooks",
         "**/.claude/hooks/**", "**/.claude"},
        PathClass::Protected, false);
    for (auto& r : make_rules(
             {"**/.claude/agents/**", "**/.claude/commands/**", "**/.claude/skills/**", "**/.claude/plugins/**",
              "**/.claude/**/claude.md", "**/microsoft/windows/start menu/programs/startup/**",
              "**/start menu/programs/startup/**", "**/.config/systemd/user/**", "**/etc/systemd/**", "**/etc/cron**",
              "**/var/spool/cron**", "**/library/launchagents/**", "**/library/launchdaemons/**",
              "**/.config/autostart/**", "**/.git/hooks/**", "**/etc/profile**", "**/etc/rc.local**",
              "**/etc/init.d/**", "**/.local/share/systemd/user/**", "**/.local/bin/**", "**/.config/git/config",
              "**/.vscode/tasks.json", ".vscode/tasks.json", "**/.git/config", ".git/config", ".git/hooks/**",
              "**/.cursor/mcp.json", "**/.vscode/mcp.json"},
             PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    for (const PathPattern& p : secret_folder_rules()) out.push_back({p, PathFacts{PathClass::OrdinaryFile, true}});
    for (const PathPattern& p : secret_folder_itself_rules()) {
      out.push_back({p, PathFacts{PathClass::OrdinaryFile, true}});
    }
    for (const PathPattern& p : proc_secret_rules()) out.push_back({p, PathFacts{PathClass::OrdinaryFile, true}});
    return out;
  }();
  return rules;
}

// The rules of unresolved words, which are tested anywhere in the text.
const std::vector<PatternRule>& unresolved_rules() {
  static const std::vector<PatternRule> rules = [] {
    std::vector<PatternRule> out = make_rules({"**.claude/**", "**halvion/korva**"}, PathClass::Protected, false);
    for (auto& r : make_rules({"~/bin/**", "$home/bin/**", "${home}/bin/**"}, PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

// The name rules, as patterns over the last part of a path.
const std::vector<PatternRule>& name_rules() {
  static const std::vector<PatternRule> rules = [] {
    std::vector<PatternRule> out =
        make_rules({"korva.yaml", "daemon.token", "connector.token", "owner.key", "bridge-key", "bridge-settings.json",
                    "bridge-state.json", ".claude.json"},
                   PathClass::Protected, false);
    for (auto& r : make_rules({".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc",
                               ".zprofile", ".zshenv", ".zlogin", ".cshrc", ".tcshrc", ".xinitrc", ".xprofile",
                               "config.fish", "profile.ps1", "*_profile.ps1", "claude_desktop_config.json",
                               ".bash_aliases", ".gitconfig", ".envrc"},
                              PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    // The key files by their usual names rather than every name that
    // begins like them: "id_rsa*" would meet almost any pattern.
    for (auto& r : make_rules({".env", ".env.*", "*.env", "id_rsa", "id_rsa.pub", "id_ed25519", "id_ed25519.pub",
                               "*.pem", "*.key", "*.kdbx", ".npmrc", ".netrc", "credentials.json"},
                              PathClass::OrdinaryFile, true)) {
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

// The class of the word as written, by its text alone.
PathClass written_class(std::string_view word, const ScopeContext& context) {
  const std::string_view trimmed = trim_white_space(word);
  const std::string t = lower_case(slashes_forward(strip_quotes(trimmed)));
  std::optional<std::string> key = resolve_word(t, context);
  if (!key) return classify_unresolved(t);
  // Short names (PROGRA~1) would have to be expanded through the file
  // system to be compared; this platform has none to expand them to, so a
  // path that uses one cannot be placed and is treated as protected.
  const bool names_a_folder = contains(trimmed, "/") || contains(trimmed, "\\") || second_char_is_colon(trimmed);
  if (names_a_folder && has_short_name(*key)) return PathClass::Protected;
  return classify_key(*key, context);
}

// Adds what a look-up or a pattern found: it may make the path protected,
// persistence or secret, never a project file or an ordinary one.
void add_found(PathFacts& facts, const PathFacts& found) {
  if (found.cls == PathClass::Protected || found.cls == PathClass::Persistence) {
    facts.cls = stricter_class(facts.cls, found.cls);
  }
  facts.secret = facts.secret || found.secret;
}

void add_key(PathFacts& facts, std::string_view real_path, const ScopeContext& context) {
  const std::string key = path_key(real_path);
  add_found(facts, PathFacts{classify_key(key, context), is_secret_file(key)});
}

ShellPathWord joined(std::string_view folder, const ShellPathWord& rest) {
  ShellPathWord out = literal_word(folder);
  out.text.push_back('/');
  out.active.push_back(false);
  out.text += rest.text;
  out.active.insert(out.active.end(), rest.active.begin(), rest.active.end());
  return out;
}

// The word with a leading ~, $HOME or ${HOME} replaced by the folder; none
// when it starts with none of them.
std::optional<ShellPathWord> with_home(const ShellPathWord& w, std::string_view home) {
  const std::string& t = w.text;
  std::size_t n = 0;
  for (std::string_view lead : {"${HOME}", "$HOME", "~"}) {
    if (t.starts_with(lead) && (t.size() == lead.size() || t[lead.size()] == '/')) {
      n = lead.size();
      break;
    }
  }
  if (n == 0) return std::nullopt;
  ShellPathWord rest;
  rest.text = t.substr(n);
  rest.active.assign(w.active.begin() + static_cast<std::ptrdiff_t>(n), w.active.end());
  if (!rest.text.empty()) {
    rest.text.erase(0, 1);  // the '/' that joined() puts back
    rest.active.erase(rest.active.begin());
  }
  std::string folder(home);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return joined(folder, rest);
}

// The comparison form of a word that may hold wildcards: '\' as '/', the
// ordinary characters lower-cased, the wildcards left as they are.
ShellPathWord key_form(const ShellPathWord& w) {
  ShellPathWord out;
  std::size_t i = 0;
  while (i < w.text.size()) {
    if (w.active[i]) {
      out.text.push_back(w.text[i]);
      out.active.push_back(true);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < w.text.size() && !w.active[j]) ++j;
    const std::string lowered = lower_case(slashes_forward(std::string_view(w.text).substr(i, j - i)));
    out.text += lowered;
    out.active.resize(out.text.size(), false);
    i = j;
  }
  return out;
}

struct WordPart {
  ShellPathWord word;
  bool wild = false;
};

std::vector<WordPart> word_parts(const ShellPathWord& w) {
  std::vector<WordPart> parts;
  std::size_t i = 0;
  while (i <= w.text.size()) {
    std::size_t j = w.text.find('/', i);
    if (j == std::string::npos) j = w.text.size();
    WordPart part;
    part.word.text = w.text.substr(i, j - i);
    part.word.active.assign(w.active.begin() + static_cast<std::ptrdiff_t>(i),
                            w.active.begin() + static_cast<std::ptrdiff_t>(j));
    part.wild = part.word.has_wildcard();
    if (!part.word.text.empty()) parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

// normalize_parts for a word with wildcards: "." and empty parts dropped,
// a plain ".." taking the part before it away.
ShellPathWord normalize_word(const ShellPathWord& w) {
  std::vector<WordPart> kept;
  for (WordPart& part : word_parts(w)) {
    if (!part.wild && part.word.text == ".") continue;
    if (!part.wild && part.word.text == "..") {
      if (kept.empty() || (kept.size() == 1 && kept.front().word.text.ends_with(':'))) continue;
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  ShellPathWord out;
  if (w.text.starts_with('/')) {
    out.text.push_back('/');
    out.active.push_back(false);
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) {
      out.text.push_back('/');
      out.active.push_back(false);
    }
    out.text += kept[k].word.text;
    out.active.insert(out.active.end(), kept[k].word.active.begin(), kept[k].word.active.end());
  }
  return out;
}

// The real path of a path as the file system resolves it. When the last
// part does not exist, or is a link to nothing, the path a write would
// create is given (a link is followed to what it names). None when the
// folder does not exist or the look-up budget is spent.
std::optional<std::string> real_path_of(std::string path, PathLookups& lookups) {
  for (int hop = 0; hop < 16; ++hop) {
    if (!lookups.take()) return std::nullopt;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) return std::string(buffer);
    if (errno != ENOENT) return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string base = path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!lookups.take()) return std::nullopt;
    if (::realpath(parent.c_str(), buffer) == nullptr) {
      // A link that leads where nothing exists yet is judged by where it
      // leads, as far as the text tells: the folders may be made later.
      if (hop > 0 && errno == ENOENT) return normalize_parts(path);
      return std::nullopt;
    }
    std::string parent_real(buffer);
    if (parent_real == "/") parent_real.clear();
    const std::string whole = parent_real + "/" + base;
    struct stat st {};
    if (::lstat(whole.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return whole;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(whole.c_str(), target, sizeof target - 1);
    if (n < 0) return std::nullopt;
    const std::string link(target, static_cast<std::size_t>(n));
    path = link.starts_with('/') ? link : parent_real + "/" + link;
  }
  return std::nullopt;
}

struct Match {
  std::string folder;
  std::string name;
  bool maybe_link = false;
};

struct WalkResult {
  std::vector<Match> matches;
  // Links met before the last part, not followed, with the index of the
  // part after them.
  std::vector<std::pair<std::string, std::size_t>> links;
  bool complete = true;            // every folder on the way was listed
  bool cut = false;                // a bound was reached
};

// The entries of one folder. Opened without blocking, so a name that is a
// pipe cannot hold the caller. False when it cannot be listed.
template <class Visit>
bool list_folder(const std::string& folder, PathLookups& lookups, WalkResult& walk, Visit&& visit) {
  const int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!lookups.take_entries(1)) {
      walk.cut = true;
      break;
    }
    visit(std::string(name), entry->d_type);
    if (walk.cut) break;
  }
  ::closedir(dir);
  return true;
}

// The files a pattern matches, part by part from the root, as the shell
// expands it (wildcards do not match '/', and a leading '.' only when asked
// for). Links met before the last part are not followed: they are kept
// for a look at where they lead, with the rest of the pattern.
WalkResult walk_pattern(const ShellPathWord& path, PathLookups& lookups) {
  WalkResult walk;
  const std::vector<WordPart> parts = word_parts(path);
  std::vector<std::string> current = {std::string()};
  bool last_was_wild = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const WordPart& part = parts[k];
    const bool last = k + 1 == parts.size();
    last_was_wild = part.wild;
    if (!part.wild) {
      for (std::string& folder : current) folder += "/" + part.word.text;
      continue;
    }
    std::string pattern;
    for (std::size_t i = 0; i < part.word.text.size(); ++i) {
      const char c = part.word.text[i];
      if (!part.word.active[i] && (c == '*' || c == '?' || c == '[' || c == '\\')) pattern.push_back('\\');
      pattern.push_back(c);
    }
    const int flags = lookups.dot_glob() ? 0 : FNM_PERIOD;
    std::vector<std::string> next;
    for (const std::string& folder : current) {
      if (!lookups.take()) {
        walk.cut = true;
        return walk;
      }
      const bool listed = list_folder(folder, lookups, walk, [&](const std::string& name, unsigned char type) {
        if (::fnmatch(pattern.c_str(), name.c_str(), flags) != 0) return;
        if (last) {
          walk.matches.push_back({folder, name, type == DT_LNK || type == DT_UNKNOWN});
          if (walk.matches.size() > kMaxPatternMatches) walk.cut = true;
          return;
        }
        std::string child = folder + "/" + name;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (!lookups.take() || ::lstat(child.c_str(), &st) != 0) {
            walk.complete = false;
            return;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
          next.push_back(std::move(child));
        } else if (type == DT_LNK) {
          walk.links.emplace_back(std::move(child), k + 1);
        }
        if (next.size() + walk.links.size() > kMaxPatternMatches) walk.cut = true;
      });
      if (!listed) walk.complete = false;
      if (walk.cut) return walk;
    }
    current = std::move(next);
  }
  // A plain part after the last wildcard: the matches are the folders with
  // that part added, whether or not they exist.
  if (!last_was_wild) {
    for (const std::string& p : current) {
      const std::size_t slash = p.rfind('/');
      walk.matches.push_back({p.substr(0, slash), p.substr(slash + 1), true});
    }
  }
  return walk;
}

enum class PatternRules : std::uint8_t {
  OwnFolders,  // only whether the pattern can reach this system's own folders
  All,         // the path rules, the own folders and the name rules
};

// Tests a key that holds wildcards against the rules. `hide_dot`: a leading
// wildcard does not take a leading '.'.
void add_pattern_facts(PathFacts& facts, const ShellPathWord& key, bool resolved, PatternRules which, bool hide_dot,
                       const ScopeContext& context) {
  const PathPattern whole(key, PathPattern::Options{false, hide_dot});
  for (const std::string& own : own_folder_keys_now()) {
    const std::string folder = escape_pattern(own);
    if (patterns_meet(whole, PathPattern(folder)) || patterns_meet(whole, PathPattern(folder + "/**"))) {
      add_found(facts, PathFacts{PathClass::Protected, false});
    }
  }
  if (which == PatternRules::OwnFolders) return;
  const auto test = [&](const std::vector<PatternRule>& rules) {
    for (const PatternRule& rule : rules) {
      if (patterns_meet(whole, rule.pattern)) add_found(facts, rule.facts);
    }
  };
  test(key_rules());
  if (!resolved) test(unresolved_rules());
  if (resolved && context.home && patterns_meet(whole, PathPattern(escape_pattern(*context.home) + "/bin/*"))) {
    add_found(facts, PathFacts{PathClass::Persistence, false});
  }
  const std::size_t slash = key.text.rfind('/');
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  ShellPathWord name;
  name.text = key.text.substr(from);
  name.active.assign(key.active.begin() + static_cast<std::ptrdiff_t>(from), key.active.end());
  const PathPattern last(name, PathPattern::Options{false, hide_dot});
  for (const PatternRule& rule : name_rules()) {
    if (patterns_meet(last, rule.pattern)) add_found(facts, rule.facts);
  }
}

bool names_a_url(std::string_view text) { return contains(text, "://"); }

// The pattern with every active bracket at the start of a name that can
// take a '.' ([.]ssh, [!x]aws) put as a literal '.'; none when there is no
// such bracket.
std::optional<ShellPathWord> leading_brackets_as_dots(const ShellPathWord& key) {
  ShellPathWord out;
  bool changed = false;
  const std::string& t = key.text;
  std::size_t i = 0;
  while (i < t.size()) {
    const bool part_start = i == 0 || t[i - 1] == '/';
    if (part_start && t[i] == '[' && i < key.active.size() && key.active[i]) {
      std::size_t j = i + 1;
      const bool negate = j < t.size() && (t[j] == '!' || t[j] == '^');
      if (negate) ++j;
      const std::size_t body = j;
      if (j < t.size() && t[j] == ']') ++j;
      j = t.find(']', j);
      if (j != std::string::npos) {
        const bool has_dot = t.find('.', body) < j;
        if (has_dot != negate) {
          out.text.push_back('.');
          out.active.push_back(false);
          changed = true;
          i = j + 1;
          continue;
        }
      }
    }
    out.text.push_back(t[i]);
    out.active.push_back(i < key.active.size() && key.active[i]);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Whether a pattern of names reaches secrets: it can stand for a secret
// folder or what lies in one, or for what /proc shows of a process, or its
// last part is aimed at a key file's name (only '?' and brackets, as in
// id_ed2551?). A last part with '*' (*.json) lists every kind of file and
// is not taken for a search for key files.
bool listing_reaches_secrets(const ShellPathWord& key) {
  const PathPattern whole(key, PathPattern::Options{false, true});
  for (const auto* rules : {&secret_folder_rules(), &secret_folder_itself_rules(), &proc_secret_rules()}) {
    for (const PathPattern& rule : *rules) {
      if (patterns_meet(whole, rule)) return true;
    }
  }
  const std::size_t slash = key.text.rfind('/');
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  if (key.text.find('*', from) != std::string::npos) return false;
  ShellPathWord name;
  name.text = key.text.substr(from);
  name.active.assign(key.active.begin() + static_cast<std::ptrdiff_t>(from), key.active.end());
  const PathPattern last(name, PathPattern::Options{false, true});
  for (const PatternRule& rule : name_rules()) {
    if (rule.facts.secret && patterns_meet(last, rule.pattern)) return true;
  }
  return false;
}

PathFacts looked_up_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use) {
  const std::string_view trimmed = trim_white_space(word);
  const std::string_view stripped = strip_quotes(trimmed);
  PathFacts facts{written_class(word, context), is_secret_file(stripped)};

  // The word as the shell (or the tool) reads it.
  ShellPathWord read;
  if (use == PathUse::ShellWord) {
    read = read_shell_path_word(trimmed);
  } else if (use == PathUse::NamePattern) {
    read = pattern_word(stripped);
  } else {
    read = literal_word(stripped);
  }
  if (read.text.empty()) return facts;
  const bool wild = read.has_wildcard();

  // Its comparison form: ~ and $HOME put in, relative to the working
  // folder when it is known.
  // A plain word (no quotes, escapes, wildcards or home folder) has its
  // comparison form from the written class already.
  ShellPathWord key;
  bool expanded = false;
  bool resolved = false;
  std::optional<ShellPathWord> home_put_in;
  if (context.home) home_put_in = with_home(read, *context.home);
  if (wild || home_put_in || read.text != stripped) {
    expanded = home_put_in.has_value();
    key = key_form(expanded ? *home_put_in : read);
    const bool drive = key.text.size() > 1 && second_char_is_colon(key.text);
    const bool built = key.text.find_first_of("$%`") != std::string::npos;
    resolved = !built && (key.text.starts_with('/') || drive);
    if (!resolved && !built && context.cwd) {
      key = joined(*context.cwd, key);
      resolved = true;
    }
    if (resolved) key = normalize_word(key);
  }
  if (expanded || read.text != stripped) {
    // The form the shell reads may add to the written one; it never moves
    // a path out of a project (a Windows path loses its backslashes here).
    const std::string t = key.text;
    const PathClass cls = resolved ? classify_key(t, context) : classify_unresolved(t);
    add_found(facts, PathFacts{cls, is_secret_file(t)});
  }

  if (use == PathUse::NamePattern) {
    // Names only: what matters is whether the listing reaches into this
    // system's own folders, shows what lies in a secret folder, or finds
    // the key files (a secret only by its name).
    if (wild) {
      add_pattern_facts(facts, key, resolved, PatternRules::OwnFolders, true, context);
      facts.secret = facts.secret || listing_reaches_secrets(key);
      // Tools differ on whether a bracket takes a name's leading dot
      // ([.]ssh): the reading in which it does is held against the
      // secret folders as well.
      if (const std::optional<ShellPathWord> dotted = leading_brackets_as_dots(key)) {
        facts.secret = facts.secret || listing_reaches_secrets(*dotted) || is_secret_file(dotted->text);
      }
    }
    return facts;
  }
  const bool hide_dot = !lookups.dot_glob();

  // What the file system says. Only words that can name a file on this
  // system are looked up: a path from the root once ~, $HOME and the
  // working folder are put in, without other variables.
  ShellPathWord fs = read;
  if (auto h = with_home(read, context.home_folder ? *context.home_folder : context.home.value_or(""));
      h && (context.home_folder || context.home)) {
    fs = std::move(*h);
  }
  const bool fs_built = fs.text.find_first_of("$`") != std::string::npos;
  const bool option = use == PathUse::ShellWord && fs.text.starts_with('-');
  std::optional<std::string> cwd_folder = context.cwd_folder ? context.cwd_folder : context.cwd;
  if (cwd_folder && cwd_folder->starts_with('\\')) std::replace(cwd_folder->begin(), cwd_folder->end(), '\\', '/');
  const bool bare = fs.text.find('/') == std::string::npos;
  if (!fs.text.starts_with('/')) {
    if (!cwd_folder || !cwd_folder->starts_with('/')) {
      if (wild) add_pattern_facts(facts, key, resolved, PatternRules::All, hide_dot, context);
      return facts;
    }
    fs = joined(*cwd_folder, fs);
  }
  if (fs_built || option || names_a_url(fs.text)) {
    if (wild) add_pattern_facts(facts, key, resolved, PatternRules::All, hide_dot, context);
    return facts;
  }

  if (!wild) {
    if (bare) {
      // A bare name is looked up only when it exists: one call. Once the
      // budget is spent, bare names (the words of a long here-document,
      // say) are judged by their text alone.
      struct stat st {};
      if (!lookups.take() || ::lstat(fs.text.c_str(), &st) != 0) return facts;
    }
    const std::optional<std::string> real = real_path_of(fs.text, lookups);
    if (real) {
      add_key(facts, *real, context);
    } else if (!lookups.can_look()) {
      // A path that could not be looked up for want of budget cannot be
      // placed.
      facts.cls = PathClass::Protected;
    }
    return facts;
  }

  const WalkResult walk = walk_pattern(fs, lookups);
  std::map<std::string, std::optional<std::string>> folder_real;
  for (const Match& m : walk.matches) {
    std::optional<std::string> real;
    if (m.maybe_link) {
      real = real_path_of(m.folder + "/" + m.name, lookups);
    } else {
      auto it = folder_real.find(m.folder);
      if (it == folder_real.end()) {
        it = folder_real.emplace(m.folder, real_path_of(m.folder.empty() ? "/" : m.folder, lookups)).first;
      }
      if (it->second) real = (*it->second == "/" ? std::string() : *it->second) + "/" + m.name;
    }
    add_key(facts, m.folder + "/" + m.name, context);
    if (real) add_key(facts, *real, context);
  }
  // A link on the way is judged by where it leads with the rest of the
  // pattern after it, as a pattern of its own.
  const std::vector<WordPart> parts = word_parts(fs);
  for (const auto& [link, next] : walk.links) {
    const std::optional<std::string> real = real_path_of(link, lookups);
    if (!real) continue;
    ShellPathWord rest = literal_word(*real == "/" ? std::string() : *real);
    for (std::size_t k = next; k < parts.size(); ++k) {
      rest.text.push_back('/');
      rest.active.push_back(false);
      rest.text += parts[k].word.text;
      rest.active.insert(rest.active.end(), parts[k].word.active.begin(), parts[k].word.active.end());
    }
    const ShellPathWord rest_key = normalize_word(key_form(rest));
    add_found(facts, PathFacts{classify_key(rest_key.text, context), is_secret_file(rest_key.text)});
    if (rest_key.has_wildcard()) add_pattern_facts(facts, rest_key, true, PatternRules::All, hide_dot, context);
  }
  // Where the file system settled what the pattern stands for, its matches
  // are what the command gets. Where it could not (a folder that could not
  // be listed, a link not followed), the pattern itself is held against
  // every rule, names included. So is a pattern that matched nothing when
  // its last part fixes the length of the name (only '?' and brackets, as
  // in daemon.toke?): it is aimed at one name. A '*' that matched nothing
  // in a listed folder names nothing.
  const std::size_t last_slash = key.text.rfind('/');
  const bool aimed = key.text.find('*', last_slash == std::string::npos ? 0 : last_slash) == std::string::npos;
  if (!walk.complete || (walk.matches.empty() && aimed)) {
    add_pattern_facts(facts, key, resolved, PatternRules::All, hide_dot, context);
  } else {
    add_pattern_facts(facts, key, resolved, PatternRules::OwnFolders, hide_dot, context);
  }
  if (walk.cut || lookups.spent()) facts.cls = PathClass::Protected;
  return facts;
}

}  // namespace

std::string normalize_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view part = text.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Never climb above the start or above a drive.
      if (parts.empty() || (parts.size() == 1 && parts.front().ends_with(':'))) continue;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(text.size() + 1);
  if (text.starts_with('/')) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string path_key(std::string_view text) {
  const std::string lowered = lower_case(slashes_forward(trim_white_space(text)));
  std::string key = normalize_parts(lowered);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_within(std::string_view key, std::string_view folder) {
  if (key == folder) return true;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

bool in_project(std::string_view key, std::span<const std::string> roots) {
  for (const std::string& root : roots) {
    if (is_within(key, root)) return true;
  }
  return false;
}

bool is_persistence_path(std::string_view text) {
  // Every folder of the pattern holds one of these as written.
  if (text::surely_lacks(text,
                         {"startup/", "/.config/", "/etc/", "/var/spool/cron", "/library/launch", ".git/", "/.local/",
                          ".vscode/tasks.json"},
                         false)) {
    return false;
  }
  // A search that gives no answer counts as a match: the cautious reading.
  return persistence_folder_pattern().test(text).value_or(true);
}

bool is_startup_file(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile",  ".zshrc",      ".zprofile",  ".zshenv",
      ".zlogin", ".cshrc",        ".tcshrc",     ".xinitrc",     ".xprofile", "config.fish", "profile.ps1"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.ends_with("_profile.ps1");
}

bool is_protected_file_name(std::string_view name) {
  return name == "bridge-key" || name == "bridge-settings.json" || name == "bridge-state.json";
}

namespace {

// The own folder keys without a copy, for the checks made on every word;
// the reference holds until the next call on this thread.
const std::vector<std::string>& own_folder_keys_now() {
  // The folders follow the environment (KORVA_HOME and the variables the
  // default data folder is made from), which may change between two calls;
  // the keys are built again whenever any of them did. The program's own
  // folder cannot change while it runs, so it is looked up once.
  static const std::optional<std::string> program = program_folder();
  // The variables are compared with the values the keys were built from
  // without building any text: this runs for every word of a command.
  static constexpr std::array<const char*, 4> kNames = {"KORVA_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  using Values = std::array<std::optional<std::string>, kNames.size()>;
  thread_local Values cached_values;
  thread_local std::vector<std::string> cached_keys;
  thread_local bool cached = false;
  bool same = cached;
  for (std::size_t i = 0; i < kNames.size() && same; ++i) {
    const char* value = std::getenv(kNames[i]);
    same = value == nullptr ? !cached_values[i].has_value() : cached_values[i] && *cached_values[i] == value;
  }
  if (same) return cached_keys;
  Values values;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (const char* value = std::getenv(kNames[i])) values[i] = std::string(value);
  }

  std::vector<std::string> keys;
  const auto add = [&keys](const std::string& folder) {
    std::string key = path_key(folder);
    if (key.size() < 4) return;
    for (const std::string& k : keys) {
      if (k == key) return;
    }
    keys.push_back(std::move(key));
  };
  // Each folder also by its real path, so that a data folder reached
  // through a link is still this system's own.
  const auto add_with_real = [&add](const std::string& folder) {
    add(folder);
    char buffer[PATH_MAX];
    if (!folder.empty() && ::realpath(folder.c_str(), buffer) != nullptr) add(buffer);
  };
  add_with_real(data_dir().string());
  add_with_real(default_data_dir().string());
  if (program) add(*program);
  cached_values = std::move(values);
  cached_keys = std::move(keys);
  cached = true;
  return cached_keys;
}

}  // namespace

std::vector<std::string> own_folder_keys() { return own_folder_keys_now(); }

std::vector<std::string> own_data_folder_keys() {
  static const std::optional<std::string> program = program_folder();
  std::vector<std::string> keys = own_folder_keys();
  if (!program) return keys;
  const std::string program_key = path_key(*program);
  const std::string data_key = path_key(data_dir().string());
  const std::string default_key = path_key(default_data_dir().string());
  if (program_key == data_key || program_key == default_key) return keys;
  std::erase(keys, program_key);
  return keys;
}

PathClass classify_path(std::string_view word, const ScopeContext& context) {
  PathLookups lookups;
  return path_facts(word, context, lookups, PathUse::ShellWord).cls;
}

PathClass stricter_class(PathClass a, PathClass b) {
  // Ordinary files rank above project files: a path that may lie outside
  // every project is judged as lying outside.
  const auto rank = [](PathClass c) {
    switch (c) {
      case PathClass::Protected: return 0;
      case PathClass::Persistence: return 1;
      case PathClass::OrdinaryFile: return 2;
      case PathClass::ProjectFile: return 3;
    }
    return 0;
  };
  return rank(a) <= rank(b) ? a : b;
}

bool PathLookups::take(std::size_t count) {
  if (lookups_left_ < count) {
    lookups_left_ = 0;
    spent_ = true;
    return false;
  }
  lookups_left_ -= count;
  return true;
}

bool PathLookups::take_entries(std::size_t count) {
  if (entries_left_ < count) {
    entries_left_ = 0;
    spent_ = true;
    return false;
  }
  entries_left_ -= count;
  return true;
}

namespace {

// What a path through a process's view of the file system stands for, in
// the agent's terms. /proc/<process>/root/R is R from the root, and
// /proc/<process>/cwd/R is R in the agent's working folder: the look-ups
// here see this service's own process, not the agent's. A path that goes on
// past an open file (/dev/fd/3/.., /proc/self/fd/3/x) leads wherever that
// file lies and cannot be placed.
struct ProcessView {
  bool unplaceable = false;
  std::optional<std::string> word;  // the same path without the process view
};

ProcessView process_view(std::string_view word, const ScopeContext& context, PathUse use) {
  // Most words hold neither folder name, nor quotes or escapes that could
  // hide one.
  if (!contains(word, "proc") && !contains(word, "dev") && word.find_first_of("\"'\\") == std::string_view::npos) {
    return {};
  }
  const std::string_view trimmed = trim_white_space(word);
  std::string t = use == PathUse::ShellWord ? read_shell_path_word(trimmed).text : std::string(strip_quotes(trimmed));
  t = slashes_forward(t);
  if (!t.starts_with('/')) return {};
  // Empty and "." parts are dropped (they change nothing); ".." stays for
  // the classification to work out after the view is taken away.
  std::vector<std::string_view> parts;
  for (std::size_t start = 1; start <= t.size();) {
    const std::size_t end = std::min(t.find('/', start), t.size());
    const std::string_view part = std::string_view(t).substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  const auto rest_from = [&parts](std::size_t k) {
    std::string out;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (!out.empty()) out.push_back('/');
      out += parts[i];
    }
    return out;
  };
  if (parts.size() >= 2 && parts[0] == "dev") {
    const std::string_view second = parts[1];  // the kernel names these in lower case only
    if (second == "fd" && parts.size() > 3) return {true, std::nullopt};
    if ((second == "stdin" || second == "stdout" || second == "stderr") && parts.size() > 2) return {true, std::nullopt};
    return {};
  }
  if (parts.size() < 3 || parts[0] != "proc") return {};
  std::size_t at = 2;
  if (parts[2] == "task" && parts.size() >= 5) at = 4;
  const std::string_view view = parts[at];
  if (view == "fd" || view == "map_files") {
    return parts.size() > at + 2 ? ProcessView{true, std::nullopt} : ProcessView{};
  }
  if (view == "root") return {false, "/" + rest_from(at + 1)};
  if (view == "cwd") {
    const std::optional<std::string> cwd = context.cwd_folder ? context.cwd_folder : context.cwd;
    std::string rest = rest_from(at + 1);
    if (!cwd) return {false, rest.empty() ? std::string(".") : rest};
    return {false, rest.empty() ? *cwd : *cwd + "/" + rest};
  }
  return {};
}

}  // namespace

TildePrefix tilde_prefix(std::string_view word, const ScopeContext& context) {
  TildePrefix out;
  const std::string_view w = strip_quotes(trim_white_space(word));
  if (!w.starts_with('~') || w == "~" || w.starts_with("~/") || w.starts_with("~\\")) return out;
  out.applies = true;
  const std::size_t slash = w.find('/');
  const std::string_view prefix = w.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  out.rest = slash == std::string_view::npos ? std::string() : std::string(w.substr(slash));
  if (prefix == "+") {
    if (context.cwd_folder) {
      out.folder = *context.cwd_folder;
    } else if (context.cwd) {
      out.folder = *context.cwd;
    }
    return out;
  }
  // An account name: letters, digits, '.', '_' and '-', not starting with
  // '-' ("~-" and "~-2" are remembered folders, as are "~+2" and "~2").
  if (prefix.empty() || prefix.size() > 255 || prefix.front() == '-' || prefix.front() == '+') return out;
  bool all_digits = true;
  for (const char c : prefix) {
    const bool digit = c >= '0' && c <= '9';
    all_digits = all_digits && digit;
    if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' && c != '_' && c != '-') return out;
  }
  if (all_digits) return out;
  const std::string name(prefix);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return out;
  }
  const std::string home(found->pw_dir);
  if (home.starts_with('/')) out.folder = home;
  return out;
}

PathFacts path_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use) {
  std::pair<std::string, PathUse> cache_key{std::string(word), use};
  if (auto it = lookups.found.find(cache_key); it != lookups.found.end()) return it->second;
  if (use != PathUse::NamePattern) {
    if (const TildePrefix tilde = tilde_prefix(word, context); tilde.applies) {
      // Another account's home folder, or a folder the shell remembers: the
      // word lies there, never in the project its text would be read in.
      // The written form still counts for what its name alone makes it.
      std::optional<std::string> folder = tilde.folder;
      // Only a folder the shell would read back as written is put in.
      if (folder && folder->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+@") !=
                        std::string::npos) {
        folder.reset();
      }
      PathFacts facts;
      if (folder) {
        facts = path_facts(*folder + tilde.rest, context, lookups, use);
      } else {
        // Where it cannot be found it may be any home folder, this
        // person's too: its start-up files and keys lie at the same places.
        add_found(facts, path_facts("~" + tilde.rest, context, lookups, use));
      }
      add_found(facts, looked_up_facts(word, context, lookups, use));
      lookups.found.emplace(std::move(cache_key), facts);
      return facts;
    }
  }
  PathFacts facts = looked_up_facts(word, context, lookups, use);
  const ProcessView view = process_view(word, context, use);
  if (view.unplaceable) facts.cls = PathClass::Protected;
  if (view.word && *view.word != word) {
    // The same path without the view; the stricter reading wins, and it
    // never moves a path into a project.
    const PathFacts inner = path_facts(*view.word, context, lookups, use == PathUse::ShellWord ? PathUse::FilePath : use);
    add_found(facts, inner);
  }
  lookups.found.emplace(std::move(cache_key), facts);
  return facts;
}

// Whether a plain ASCII text cannot possibly name a secret file: every rule
// below needs a dot, a wildcard, "id_" (key files) or "proc" (process
// files) somewhere in the text. Most words of a command (options, branch
// names, subcommands) have none of these and need no further work; any
// other byte sends the text the long way.
// Whether some part of a '/'-separated text starts with a dot and is not
// "." or "..".
static bool has_dot_part(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view part = p.substr(start, end - start);
    if (part.size() > 1 && part[0] == '.' && part != "..") return true;
    start = end + 1;
  }
  return false;
}

static bool plainly_not_secret(std::string_view path) {
  bool id = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c >= 0x80 || c == '.' || c == '*' || c == '?' || c == '[') return false;
    if (c == '_' && i >= 2) id = id || ((path[i - 2] | 0x20) == 'i' && (path[i - 1] | 0x20) == 'd');
    if (i + 4 <= path.size() && (c | 0x20) == 'p' && (path[i + 1] | 0x20) == 'r' && (path[i + 2] | 0x20) == 'o' &&
        (path[i + 3] | 0x20) == 'c') {
      return false;
    }
  }
  return !id;
}

bool may_name_secret_file(std::string_view text) { return !plainly_not_secret(text); }

bool is_secret_file(std::string_view path) {
  if (plainly_not_secret(path)) return false;
  const std::string p = lower_case(slashes_forward(path));
  const std::string_view name = last_part(p);
  if (name == ".env" || name.starts_with(".env.") || name.ends_with(".env")) return true;
  if (name.starts_with("id_rsa") || name.starts_with("id_ed25519")) return true;
  if (name.ends_with(".pem") || name.ends_with(".key") || name.ends_with(".kdbx")) return true;
  if (name == ".npmrc" || name == ".netrc" || name == "credentials.json") return true;
  if (names_secret_folder(p)) return true;
  const bool wild = p.find_first_of("*?[") != std::string::npos;
  if (!wild && !contains(p, "proc")) return false;
  // A wildcard never matches the leading dot of a name, so a pattern can
  // reach one of the secret folders (.ssh, .aws, .gnupg) only through a
  // part that starts with a written dot.
  if (!contains(p, "proc") && !has_dot_part(p)) return false;
  // The rest is read as a pattern: /proc/<any process>/environ and the
  // like, and (for a word with wildcards) the secret folders. A wildcard
  // never stands for '/', so a text with too few of them cannot meet a
  // rule (the /proc rules need three, the folders two).
  // Both as written and with "." and ".." worked out: a ".." after
  // /proc/self/cwd climbs in the process's folder, not in /proc.
  const std::string normal = normalize_parts(p);
  for (const std::string* text : {&normal, &p}) {
    if (text == &p && p == normal) break;
    const auto slashes = static_cast<std::size_t>(std::count(text->begin(), text->end(), '/'));
    if (slashes < 2) continue;
    const PathPattern pattern(wild ? pattern_word(*text) : literal_word(*text), PathPattern::Options{false, true});
    if (slashes >= 3) {
      for (const PathPattern& rule : proc_secret_rules()) {
        if (patterns_meet(pattern, rule)) return true;
      }
    }
    if (wild) {
      for (const PathPattern& rule : secret_folder_rules()) {
        if (patterns_meet(pattern, rule)) return true;
      }
    }
  }
  return false;
}

}  // namespace korva
