#include "core/action/path_class.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/action/lower_case.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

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
      "|/\\.config/autostart/|/\\.git/hooks/|/etc/profile|/etc/rc\\.local|/etc/init\\.d/)");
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

PathClass classify_unresolved(std::string_view t) {
  const std::string_view name = last_part(t);
  if (contains(t, ".claude/") || contains(t, "halvion/korva") || contains(t, "halvion-korva/") ||
      contains(t, "programs/halvion korva") || name == "daemon.token" || name == "connector.token" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  if (is_persistence_path(t) || is_startup_file(name) || contains(t, "$profile")) return PathClass::Persistence;
  return PathClass::OrdinaryFile;
}

PathClass classify_key(std::string_view key, const ScopeContext& context) {
  const std::string_view name = last_part(key);
  if (contains(key, "/halvion/korva") || contains(key, "/halvion-korva/") || contains(key, "/programs/halvion korva") ||
      name == "korva.yaml" || name == "daemon.token" || name == "connector.token" || name == "owner.key" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  for (const std::string& own : own_folder_keys()) {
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
  if (is_persistence_path(key) || is_startup_file(name) || name == "claude_desktop_config.json" ||
      key.ends_with("/.cursor/mcp.json") || key.ends_with("/.vscode/mcp.json")) {
    return PathClass::Persistence;
  }
  return in_project(key, context.roots) ? PathClass::ProjectFile : PathClass::OrdinaryFile;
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

std::vector<std::string> own_folder_keys() {
  // The folders follow the environment (KORVA_HOME and the variables the
  // default data folder is made from), which may change between two calls;
  // the keys are built again whenever any of them did. The program's own
  // folder cannot change while it runs, so it is looked up once.
  static const std::optional<std::string> program = program_folder();
  std::string signature;
  for (const char* name : {"KORVA_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    signature += value == nullptr ? std::string("\x01") : std::string("\x02") + value;
    signature.push_back('\0');
  }
  thread_local std::string cached_signature;
  thread_local std::vector<std::string> cached_keys;
  thread_local bool cached = false;
  if (cached && signature == cached_signature) return cached_keys;

  std::vector<std::string> keys;
  const auto add = [&keys](const std::string& folder) {
    std::string key = path_key(folder);
    if (key.size() < 4) return;
    for (const std::string& k : keys) {
      if (k == key) return;
    }
    keys.push_back(std::move(key));
  };
  add(data_dir().string());
  add(default_data_dir().string());
  if (program) add(*program);
  cached_signature = std::move(signature);
  cached_keys = keys;
  cached = true;
  return keys;
}

PathClass classify_path(std::string_view word, const ScopeContext& context) {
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

bool is_secret_file(std::string_view path) {
  const std::string p = lower_case(slashes_forward(path));
  const std::string_view name = last_part(p);
  if (name == ".env" || name.starts_with(".env.") || name.ends_with(".env")) return true;
  if (name.starts_with("id_rsa") || name.starts_with("id_ed25519")) return true;
  if (name.ends_with(".pem") || name.ends_with(".key") || name.ends_with(".kdbx")) return true;
  if (name == ".npmrc" || name == ".netrc" || name == "credentials.json") return true;
  return contains(p, "/.ssh/") || contains(p, "/.aws/") || contains(p, "/.gnupg/");
}

}  // namespace korva
