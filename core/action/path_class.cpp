#include "core/action/path_class.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <array>
#include <initializer_list>
#include <map>
#include <set>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/action/lower_case.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/own_places.hpp"

namespace korva {
namespace {

const std::vector<std::string>& own_folder_keys_now(bool data_only = false);

std::string slashes_forward(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// lower_case(slashes_forward(text)) in one copy for the usual ASCII text.
std::string lower_case_forward(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return lower_case(slashes_forward(text));
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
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

// ---- The secret and persistence lists ---------------------------------------
//
// Each list is data: one row per place, so that a later addition is one row
// (and one test). The rows are read both against a path's text and, for
// words with wildcards, as patterns (see rule_patterns below).

constexpr PathRule kSecretPaths[] = {
    // Key and credential files by their usual names, wherever they lie.
    {"**/.env"},
    {"**/.env.*"},
    {"**/*.env"},
    {"**/id_rsa*"},
    {"**/id_ed25519*"},
    {"**/*.pem"},
    {"**/*.key"},
    {"**/*.kdbx"},
    {"**/credentials.json"},
    // Tools' own credential files in the home folder.
    {"**/.npmrc"},
    {"**/.netrc"},
    {"**/.git-credentials"},
    {"**/.config/gh/hosts.yml"},
    {"**/.docker/config.json"},
    {"**/.kube/config"},
    {"**/.pypirc"},
    {"**/.cargo/credentials*"},
    {"**/.pgpass"},
    {"**/.my.cnf"},
    {"**/.s3cfg"},
    {"**/.config/rclone/rclone.conf"},
    // Browsers' saved passwords and the keys that open them.
    {"**/logins.json"},
    {"**/key4.db"},
    {"**/login data"},
    {"**/key3.db"},
    {"**/signons.sqlite"},
    {"**/cookies.sqlite"},
    {"**/login data for account"},
    // Browsers' profile folders, which keep saved logins, cookies and the
    // keys that open them.
    {"**/.config/google-chrome", true},
    {"**/.config/google-chrome-beta", true},
    {"**/.config/google-chrome-unstable", true},
    {"**/.config/chromium", true},
    {"**/.config/bravesoftware", true},
    {"**/.config/microsoft-edge", true},
    {"**/.config/vivaldi", true},
    {"**/.config/opera", true},
    {"**/.var/app/*/config/chromium", true},
    {"**/snap/chromium/common/chromium", true},
    {"**/.mozilla/firefox", true},
    {"**/.librewolf", true},
    {"**/.waterfox", true},
    {"**/.thunderbird", true},
    {"**/appdata/local/google/chrome/user data", true},
    {"**/appdata/local/microsoft/edge/user data", true},
    {"**/appdata/local/bravesoftware/brave-browser/user data", true},
    {"**/appdata/roaming/mozilla/firefox", true},
    {"**/library/application support/google/chrome", true},
    {"**/library/application support/firefox", true},
    // Folders of keys and credentials, named as a whole or through a file
    // inside them.
    {"**/.ssh", true},
    {"**/.aws", true},
    {"**/.gnupg", true},
    {"**/.azure", true},
    {"**/.config/gcloud", true},
    {"**/.local/share/keyrings", true},
    {"**/.password-store", true},
};

constexpr PathRule kPersistencePaths[] = {
    // Shell start-up files and what they read.
    {"**/.bashrc"},
    {"**/.bash_profile"},
    {"**/.bash_login"},
    {"**/.bash_logout"},
    {"**/.profile"},
    {"**/.zshrc"},
    {"**/.zprofile"},
    {"**/.zshenv"},
    {"**/.zlogin"},
    {"**/.cshrc"},
    {"**/.tcshrc"},
    {"**/.xinitrc"},
    {"**/.xprofile"},
    {"**/config.fish"},
    {"**/profile.ps1"},
    {"**/*_profile.ps1"},
    {"**/.bash_aliases"},
    {"**/.envrc"},
    // Desktop start-up, services and scheduled jobs.
    {"**/start menu/programs/startup/**"},
    {"**/.config/autostart/**"},
    {"**/.config/systemd/user/**"},
    {"**/.local/share/systemd/user/**"},
    {"**/.local/bin/**"},
    {"**/library/launchagents/**"},
    {"**/library/launchdaemons/**"},
    {"**/etc/systemd/**"},
    {"**/etc/cron*", true},
    {"**/var/spool/cron", true},
    {"**/etc/profile*", true},
    {"**/etc/rc.local"},
    {"**/etc/init.d/**"},
    // Git's settings and hooks: settings can name programs git runs
    // (fsmonitor, hooksPath, a filter), wherever the git folder is: the
    // project's own, a submodule's or a work tree's inside it, or the
    // folder a variable names.
    {"**/.gitconfig"},
    {"**/.config/git/config"},
    {"$xdg_config_home/git/config"},
    {"${xdg_config_home}/git/config"},
    {"**/etc/gitconfig"},
    {"**/.git/config"},
    {"**/.git/**/config"},
    {"**/.git/**/config.worktree"},
    {"**/.git/**/hooks/**"},
    {"$git_dir", true},
    {"${git_dir}", true},
    // Files from which an agent host starts programs: MCP server lists and
    // an editor's task list.
    {"**/.mcp.json"},
    {"**/.cursor/mcp.json"},
    {"**/.vscode/mcp.json"},
    {"**/code/user/mcp.json"},
    {"**/.vscode/tasks.json"},
    {"**/claude_desktop_config.json"},
    {"**/.codeium/windsurf/mcp_config.json"},
    {"**/cline_mcp_settings.json"},
    {"**/.gemini/settings.json"},
};

// A path's parts: the text split at every '/', empty parts kept (a leading
// '/' gives an empty first part).
// Paths are checked for nearly every word of a command, so the parts of a
// short path are kept in place; only a deep one takes memory of its own.
class PathParts {
 public:
  explicit PathParts(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) {
        add(text.substr(start));
        break;
      }
      add(text.substr(start, slash - start));
      start = slash + 1;
    }
  }
  PathParts(const PathParts&) = delete;
  PathParts& operator=(const PathParts&) = delete;
  std::span<const std::string_view> parts() const {
    return many_.empty() ? std::span<const std::string_view>(few_.data(), count_) : std::span<const std::string_view>(many_);
  }

 private:
  void add(std::string_view part) {
    if (many_.empty() && count_ < few_.size()) {
      few_[count_++] = part;
      return;
    }
    if (many_.empty()) many_.assign(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(count_));
    many_.push_back(part);
  }
  std::array<std::string_view, 16> few_{};
  std::size_t count_ = 0;
  std::vector<std::string_view> many_;
};

// One part of a rule: "**", or a name with at most one '*'.
struct RulePart {
  std::string_view text;
  bool any_depth = false;
  std::size_t star = std::string_view::npos;
};

struct CompiledRule {
  std::vector<RulePart> parts;
  // The rule's last part that is a plain name: a path can meet the rule
  // only when one of its parts is that name. Empty when every part holds a
  // wildcard.
  std::string_view needed;
  // "**/" and one name: only the path's last part can meet it.
  bool last_part_only = false;
};

CompiledRule compile_rule(std::string_view pattern) {
  CompiledRule out;
  const PathParts parts(pattern);
  for (const std::string_view part : parts.parts()) {
    RulePart r;
    r.text = part;
    r.any_depth = part == "**";
    if (!r.any_depth) r.star = part.find('*');
    if (!r.any_depth && r.star == std::string_view::npos && !part.empty()) out.needed = part;
    out.parts.push_back(r);
  }
  out.last_part_only = out.parts.size() == 2 && out.parts[0].any_depth && !out.parts[1].any_depth;
  return out;
}

bool part_matches(const RulePart& rule, std::string_view part) {
  if (rule.star == std::string_view::npos) return rule.text == part;
  const std::string_view head = rule.text.substr(0, rule.star);
  const std::string_view tail = rule.text.substr(rule.star + 1);
  return part.size() >= head.size() + tail.size() && part.starts_with(head) && part.ends_with(tail);
}

bool block_at(std::span<const RulePart> block, std::span<const std::string_view> parts, std::size_t at) {
  if (at + block.size() > parts.size()) return false;
  for (std::size_t k = 0; k < block.size(); ++k) {
    if (!part_matches(block[k], parts[at + k])) return false;
  }
  return true;
}

// The rule against the parts: the first run of fixed parts anchored at the
// start, the last at the end, those between at their first place. That
// first place is as good as any later one, as each "**" takes any number
// of parts.
bool compiled_matches(const CompiledRule& rule, std::span<const std::string_view> parts) {
  if (rule.last_part_only) return !parts.empty() && part_matches(rule.parts[1], parts.back());
  const std::span<const RulePart> r = rule.parts;
  const auto next_marker = [&r](std::size_t from) {
    while (from < r.size() && !r[from].any_depth) ++from;
    return from;
  };
  std::size_t end = next_marker(0);
  if (end == r.size()) return parts.size() == r.size() && block_at(r, parts, 0);
  if (!block_at(r.subspan(0, end), parts, 0)) return false;
  std::size_t p = end;
  std::size_t i = end;
  while (true) {
    const std::size_t next = next_marker(i + 1);
    const std::size_t length = next - (i + 1);
    const std::span<const RulePart> block = r.subspan(i + 1, length);
    if (next == r.size()) {
      // A "**" at the end stands for what lies inside: one part or more.
      if (length == 0) return parts.size() > p;
      return parts.size() >= p + length && block_at(block, parts, parts.size() - length);
    }
    std::size_t q = p;
    while (q + length <= parts.size() && !block_at(block, parts, q)) ++q;
    if (q + length > parts.size()) return false;
    p = q + length;
    i = next;
  }
}

struct CompiledList {
  std::vector<CompiledRule> rules;
  std::vector<CompiledRule> contents;  // the same with "/**" added, for rows with contents
  std::vector<bool> has_contents;
  // The rows by the plain name a path must hold to meet them, and the rows
  // that need no such name: a path is held only against the rows that its
  // own parts can meet.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_needed;
  std::vector<std::size_t> always;
  // The first letters of the needed names: a part that starts otherwise
  // is not looked up.
  std::bitset<256> needed_starts;
};

CompiledList compile_list(std::span<const PathRule> rows) {
  CompiledList out;
  for (const PathRule& row : rows) {
    const std::size_t k = out.rules.size();
    out.rules.push_back(compile_rule(row.pattern));
    CompiledRule inside = compile_rule(row.pattern);
    inside.parts.push_back(RulePart{"**", true});
    inside.last_part_only = false;
    out.contents.push_back(std::move(inside));
    out.has_contents.push_back(row.contents);
    const std::string_view needed = out.rules.back().needed;
    if (needed.empty()) {
      out.always.push_back(k);
    } else {
      out.by_needed[needed].push_back(k);
      out.needed_starts.set(static_cast<unsigned char>(needed.front()));
    }
  }
  return out;
}

const CompiledList& compiled_secret_list() {
  static const CompiledList list = compile_list(kSecretPaths);
  return list;
}

const CompiledList& compiled_persistence_list() {
  static const CompiledList list = compile_list(kPersistencePaths);
  return list;
}

bool list_matches(const CompiledList& list, std::span<const std::string_view> parts) {
  const auto row_matches = [&](std::size_t k) {
    return compiled_matches(list.rules[k], parts) || (list.has_contents[k] && compiled_matches(list.contents[k], parts));
  };
  for (std::size_t k : list.always) {
    if (row_matches(k)) return true;
  }
  // Most rows name a file or folder that the path does not hold at all.
  for (const std::string_view part : parts) {
    if (part.empty() || !list.needed_starts.test(static_cast<unsigned char>(part.front()))) continue;
    const auto rows = list.by_needed.find(part);
    if (rows == list.by_needed.end()) continue;
    for (std::size_t k : rows->second) {
      if (row_matches(k)) return true;
    }
  }
  return false;
}

// The patterns of one row for comparison with words that hold wildcards: as
// written, without a leading "**/" (a relative path), and with "/**" added
// for a row whose contents count.
std::vector<std::string> rule_patterns(const PathRule& row) {
  std::vector<std::string> out = {std::string(row.pattern)};
  // As patterns, "**" is any text, so "/**/" would want two slashes where
  // the rows take none: the form without it is added.
  if (const std::size_t middle = row.pattern.find("/**/"); middle != std::string_view::npos) {
    out.push_back(std::string(row.pattern.substr(0, middle)) + std::string(row.pattern.substr(middle + 3)));
  }
  const std::size_t written = out.size();
  for (std::size_t k = 0; k < written; ++k) {
    if (out[k].starts_with("**/")) out.push_back(out[k].substr(3));
  }
  if (row.contents) {
    const std::size_t n = out.size();
    for (std::size_t k = 0; k < n; ++k) out.push_back(out[k] + "/**");
  }
  return out;
}

// Whether a path names this system's program or data folder by its usual
// place: "halvion/korva", "halvion-korva" or "programs/halvion korva" as
// whole parts, the last followed by nothing or a '/' (so a file beside the
// folder whose name begins the same way is not one of them). With
// `after_slash` the run must also start a part.
bool names_own_place(std::string_view t, bool after_slash) {
  for (std::string_view run : {std::string_view("halvion/korva"), std::string_view("halvion-korva"),
                               std::string_view("programs/halvion korva")}) {
    std::size_t at = t.find(run);
    while (at != std::string_view::npos) {
      const std::size_t end = at + run.size();
      const bool starts = !after_slash || at == 0 || t[at - 1] == '/';
      if (starts && (end == t.size() || t[end] == '/')) return true;
      at = t.find(run, at + 1);
    }
  }
  return false;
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
  if (contains(t, ".claude/") || names_own_place(t, false) || name == "daemon.token" || name == "connector.token" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  if (is_persistence_path(t) || contains(t, "$profile") || t.starts_with("~/bin/") || t.starts_with("$home/bin/") ||
      t.starts_with("${home}/bin/")) {
    return PathClass::Persistence;
  }
  return PathClass::OrdinaryFile;
}

PathClass classify_key(std::string_view key, const ScopeContext& context) {
  const std::string_view name = last_part(key);
  if (names_own_place(key, true) || name == "korva.yaml" || name == "daemon.token" || name == "connector.token" || name == "owner.key" ||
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
  if (is_persistence_path(key) || in_home_bin(key, context)) {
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

// The secret folders of the list, as patterns for what lies inside them
// and for the folders themselves: a folder named as a whole is read as a
// whole by the commands that take one (grep -r, tar, cp -r).
const std::vector<PathPattern>& secret_folder_rules() {
  static const std::vector<PathPattern> rules = [] {
    std::vector<PathPattern> out;
    for (const PathRule& row : kSecretPaths) {
      if (!row.contents) continue;
      for (const std::string& p : rule_patterns(row)) out.emplace_back(p);
    }
    return out;
  }();
  return rules;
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

// The rows of the secret list as patterns. A key file's name that ends in
// '*' (id_rsa*) is held against patterns as the name itself and its public
// half: "id_rsa*" would meet almost any pattern (*.txt).
std::vector<std::string> secret_rule_patterns(const PathRule& row) {
  std::vector<std::string> out;
  for (std::string p : rule_patterns(row)) {
    if (p.ends_with('*') && last_part(p).starts_with("id_")) {
      p.pop_back();
      out.push_back(p + ".pub");
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The folder and path rules of classify_key and both lists, as patterns
// over a whole key.
const std::vector<PatternRule>& key_rules() {
  static const std::vector<PatternRule> rules = [] {
    // The program folders of the other platform ("halvion-korva",
    // "programs/halvion korva") are left out: a single '*' could stand for
    // them in any pattern, and here the running program's folder is one of
    // the own folders by its real path.
    std::vector<PatternRule> out = make_rules(
        {"**/halvion/korva", "**/halvion/korva/**", "**/.openclaw/openclaw.json", "**/.openclaw/state/**",
         "**/.openclaw/extensions/korva**", "**/.claude/settings*.json", "**/.claude/hooks", "**/.claude/hooks/**",
         "**/.claude"},
        PathClass::Protected, false);
    for (auto& r : make_rules({"**/.claude/agents/**", "**/.claude/commands/**", "**/.claude/skills/**",
                               "**/.claude/plugins/**", "**/.claude/**/claude.md"},
                              PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    for (const PathRule& row : kPersistencePaths) {
      for (const std::string& p : rule_patterns(row)) {
        out.push_back({PathPattern(p), PathFacts{PathClass::Persistence, false}});
      }
    }
    for (const PathRule& row : kSecretPaths) {
      for (const std::string& p : secret_rule_patterns(row)) {
        out.push_back({PathPattern(p), PathFacts{PathClass::OrdinaryFile, true}});
      }
    }
    for (const PathPattern& p : proc_secret_rules()) out.push_back({p, PathFacts{PathClass::OrdinaryFile, true}});
    return out;
  }();
  return rules;
}

// The rules of unresolved words, which are tested anywhere in the text.
const std::vector<PatternRule>& unresolved_rules() {
  static const std::vector<PatternRule> rules = [] {
    std::vector<PatternRule> out =
        make_rules({"**.claude/**", "**halvion/korva", "**halvion/korva/**"}, PathClass::Protected, false);
    for (auto& r : make_rules({"~/bin/**", "$home/bin/**", "${home}/bin/**"}, PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

// The protected names, as patterns over the last part of a path.
const std::vector<PatternRule>& name_rules() {
  static const std::vector<PatternRule> rules =
      make_rules({"korva.yaml", "daemon.token", "connector.token", "owner.key", "bridge-key", "bridge-settings.json",
                  "bridge-state.json", ".claude.json"},
                 PathClass::Protected, false);
  return rules;
}

// The class of the word as written, by its text alone.
PathClass written_class(std::string_view word, const ScopeContext& context) {
  const std::string_view trimmed = trim_white_space(word);
  const std::string t = lower_case_forward(strip_quotes(trimmed));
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

// Whether a folder is one git takes for a git folder: it holds a HEAD. (Git
// also wants its objects and refs, which can be added after the settings
// are written.)
bool is_git_folder(const std::string& folder, PathLookups& lookups) {
  if (folder.empty() || !lookups.take()) return false;
  struct stat st {};
  return ::lstat((folder + "/HEAD").c_str(), &st) == 0;
}

// Whether a real path is part of a git folder's set-up wherever that folder
// is, which the text alone cannot tell: a file named .git (a "gitdir:"
// line there makes any folder the repository's git folder), the settings of
// a git folder, or a hook inside one.
bool git_setup_path(const std::string& real, PathLookups& lookups) {
  const std::size_t slash = real.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = ascii_lower(std::string_view(real).substr(slash + 1));
  if (name == ".git") {
    // A git folder named .git is the ordinary case; anything else by that
    // name, or one that is not there yet, points git elsewhere.
    struct stat st {};
    if (!lookups.take()) return true;
    return ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  }
  if ((name == "config" || name == "config.worktree") && is_git_folder(real.substr(0, slash), lookups)) return true;
  for (std::size_t at = real.find("/hooks/"); at != std::string::npos; at = real.find("/hooks/", at + 1)) {
    if (is_git_folder(real.substr(0, at), lookups)) return true;
  }
  return false;
}

void add_key(PathFacts& facts, std::string_view real_path, const ScopeContext& context, PathLookups& lookups) {
  const std::string key = path_key(real_path);
  add_found(facts, PathFacts{classify_key(key, context), is_secret_file(key)});
  if (git_setup_path(std::string(real_path), lookups)) add_found(facts, PathFacts{PathClass::Persistence, false});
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
    const std::string lowered = lower_case_forward(std::string_view(w.text).substr(i, j - i));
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
  for (const auto* rules : {&secret_folder_rules(), &proc_secret_rules()}) {
    for (const PathPattern& rule : *rules) {
      if (patterns_meet(whole, rule)) return true;
    }
  }
  const std::size_t slash = key.text.rfind('/');
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  if (key.text.find('*', from) != std::string::npos) return false;
  static const std::vector<PathPattern> files = [] {
    std::vector<PathPattern> out;
    for (const PathRule& row : kSecretPaths) {
      if (row.contents) continue;
      for (const std::string& p : secret_rule_patterns(row)) out.emplace_back(p);
    }
    return out;
  }();
  for (const PathPattern& rule : files) {
    if (patterns_meet(whole, rule)) return true;
  }
  return false;
}

// How many different patterns through links one word is followed into.
constexpr std::size_t kMaxLinkPatterns = 16;

PathFacts looked_up_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use) {
  const std::string_view trimmed = trim_white_space(word);
  const std::string_view stripped = strip_quotes(trimmed);
  PathFacts facts = written_path_facts(word, context);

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
      add_key(facts, *real, context, lookups);
    } else if (lookups.can_look() && git_setup_path(normalize_parts(fs.text), lookups)) {
      // Folders not made yet inside a git folder (its hooks folder).
      add_found(facts, PathFacts{PathClass::Persistence, false});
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
    add_key(facts, m.folder + "/" + m.name, context, lookups);
    if (real) add_key(facts, *real, context, lookups);
  }
  // A link on the way is judged by where it leads with the rest of the
  // pattern after it, as a pattern of its own.
  const std::vector<WordPart> parts = word_parts(fs);
  // Links that lead to the same place with the same rest are one pattern;
  // past a bound on how many different ones there are (a pattern through
  // /proc meets thousands), the pattern cannot be placed within the time a
  // decision has.
  std::set<std::string> rests_seen;
  for (const auto& [link, next] : walk.links) {
    if (rests_seen.size() >= kMaxLinkPatterns) {
      facts.cls = PathClass::Protected;
      break;
    }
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
    if (!rests_seen.insert(rest_key.text).second) continue;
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
  const std::string lowered = lower_case_forward(trim_white_space(text));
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
  const PathParts parts(text);
  return list_matches(compiled_persistence_list(), parts.parts());
}

std::span<const PathRule> secret_path_rules() { return kSecretPaths; }

std::span<const PathRule> persistence_path_rules() { return kPersistencePaths; }

bool path_rule_matches(const PathRule& rule, std::string_view text) {
  const PathParts parts(text);
  if (compiled_matches(compile_rule(rule.pattern), parts.parts())) return true;
  if (!rule.contents) return false;
  CompiledRule inside = compile_rule(rule.pattern);
  inside.parts.push_back(RulePart{"**", true});
  inside.last_part_only = false;
  return compiled_matches(inside, parts.parts());
}

std::vector<std::string> secret_folder_names() {
  std::vector<std::string> out;
  for (const PathRule& row : kSecretPaths) {
    if (row.contents && row.pattern.starts_with("**/")) out.emplace_back(row.pattern.substr(3));
  }
  return out;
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

// How many OwnFoldersHeld are alive on this thread.
thread_local unsigned own_folders_held = 0;

// The own folder keys without a copy, for the checks made on every word;
// the reference holds until the next call on this thread.
const std::vector<std::string>& own_folder_keys_now(bool data_only) {
  // The folders follow the environment (KORVA_HOME and the variables the
  // other places are made from), which may change between two calls; the
  // keys are built again whenever any of them did. The program's own folder
  // cannot change while it runs, so it is looked up once.
  static const std::optional<std::string> program = program_folder();
  // The variables are compared with the values the keys were built from
  // without building any text: this runs for every word of a command.
  constexpr std::size_t kCount = std::size(kOwnPlaceSettings);
  using Values = std::array<std::optional<std::string>, kCount>;
  thread_local Values cached_values;
  thread_local std::vector<std::string> cached_keys;
  thread_local std::vector<std::string> cached_data_keys;
  thread_local bool cached = false;
  // Within one reading of a call the environment is not asked again.
  if (cached && own_folders_held > 0) return data_only ? cached_data_keys : cached_keys;
  bool same = cached;
  for (std::size_t i = 0; i < kCount && same; ++i) {
    const char* value = std::getenv(kOwnPlaceSettings[i]);
    same = value == nullptr ? !cached_values[i].has_value() : cached_values[i] && *cached_values[i] == value;
  }
  if (same) return data_only ? cached_data_keys : cached_keys;
  Values values;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (const char* value = std::getenv(kOwnPlaceSettings[i])) values[i] = std::string(value);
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
  // Each place also by its real path, so that a place reached through a
  // link is still this system's own.
  for (const OwnPlace& place : own_places()) {
    add(place.folder.string());
    add(place.resolved.string());
  }
  // The places without the running program's folder (unless one of them is
  // that folder): reading the program gives nothing away.
  std::vector<std::string> data_keys = keys;
  if (program) add(*program);
  cached_values = std::move(values);
  cached_data_keys = std::move(data_keys);
  cached_keys = std::move(keys);
  cached = true;
  return data_only ? cached_data_keys : cached_keys;
}

}  // namespace

std::vector<std::string> own_folder_keys() { return own_folder_keys_now(); }

std::vector<std::string> own_data_folder_keys() { return own_folder_keys_now(true); }

OwnFoldersHeld::OwnFoldersHeld() {
  // Brought up to date with the environment first, then kept.
  (void)own_folder_keys_now();
  ++own_folders_held;
}

OwnFoldersHeld::~OwnFoldersHeld() { --own_folders_held; }

namespace {

// Whether a pattern that may start anywhere ("**" first) names one of the
// own places, or something inside one two levels down as it stands on
// disk. What lies inside is compared name by name: "**" in front of a '/'
// would meet everything below any folder.
bool anywhere_reaches_own_place(const PathPattern& pattern) {
  for (const std::string& folder : own_folder_keys_now(true)) {
    if (patterns_meet(pattern, PathPattern(escape_pattern(folder)))) return true;
  }
  std::size_t listed = 0;
  for (const OwnPlace& place : own_places()) {
    for (const std::filesystem::path& folder : {place.folder, place.resolved}) {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end && listed < 2000;
           it.increment(ec), ++listed) {
        if (it.depth() >= 1) it.disable_recursion_pending();
        if (patterns_meet(pattern, PathPattern(escape_pattern(path_key(it->path().string()))))) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool uncertain_path_reaches_own_place(const ShellPathWord& pattern, const ScopeContext& context, bool below_any_folder) {
  if (pattern.text.empty()) return false;
  const ShellPathWord key = key_form(pattern);
  const bool leading = key.text.starts_with("**") && key.active[0];
  // A word with no '/' after its unknown start ("$(date).log") is a name in
  // the working folder as often as anything else: it is left to the caller.
  if (leading) {
    return key.text.find('/') != std::string::npos &&
           anywhere_reaches_own_place(PathPattern(key, PathPattern::Options{true, false}));
  }
  if (key.text.starts_with('/')) {
    const PathPattern whole(key, PathPattern::Options{true, false});
    for (const std::string& folder : own_folder_keys_now(true)) {
      const std::string rule = escape_pattern(folder);
      if (patterns_meet(whole, PathPattern(rule)) || patterns_meet(whole, PathPattern(rule + "/**"))) return true;
    }
    return false;
  }
  // A relative word is read in the working folder, and, when asked, below
  // any folder as well (a folder change earlier on the line may have gone
  // anywhere).
  if (context.cwd) {
    ShellPathWord here = joined(*context.cwd, key);
    if (uncertain_path_reaches_own_place(here, context, false)) return true;
  }
  if (!below_any_folder) return false;
  ShellPathWord anywhere;
  anywhere.text = "**/";
  anywhere.active = {true, true, false};
  anywhere.text += key.text;
  anywhere.active.insert(anywhere.active.end(), key.active.begin(), key.active.end());
  return anywhere_reaches_own_place(PathPattern(anywhere, PathPattern::Options{true, false}));
}

PathFacts written_path_facts(std::string_view word, const ScopeContext& context) {
  return PathFacts{written_class(word, context), is_secret_file(strip_quotes(trim_white_space(word)))};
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
// below needs a dot, a wildcard, "id_" (key files), "login" (a browser's
// Login Data) or "proc" (process files) somewhere in the text. Most words of a command (options, branch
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
    // A browser's "Login Data" and "Cookies" and its profile folders under
    // AppData are the rows of the secret list without a dot.
    if (i + 5 <= path.size() && (c | 0x20) == 'l' && (path[i + 1] | 0x20) == 'o' && (path[i + 2] | 0x20) == 'g' &&
        (path[i + 3] | 0x20) == 'i' && (path[i + 4] | 0x20) == 'n') {
      return false;
    }
    if (i + 6 <= path.size() && (c | 0x20) == 'c' && text::starts_with_ci(path.substr(i), "cookie")) return false;
    if (i + 7 <= path.size() && (c | 0x20) == 'a' && text::starts_with_ci(path.substr(i), "appdata")) return false;
  }
  return !id;
}

bool may_name_secret_file(std::string_view text) { return !plainly_not_secret(text); }

bool is_secret_file(std::string_view path) {
  if (plainly_not_secret(path)) return false;
  const std::string p = lower_case_forward(path);
  if (const PathParts parts(p); list_matches(compiled_secret_list(), parts.parts())) return true;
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
