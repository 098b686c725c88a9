#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/secret_signs.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

// The test for files that hold secrets, by a path's text: the rows of the
// secret list, what /proc shows of a process, and for a pattern the secret
// folders it can reach.

namespace korva {

using namespace path_parts;
using text::contains;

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

// Whether a plain ASCII text cannot possibly name a secret file: every rule
// below needs a dot, a wildcard, "id_" (key files), "login" (a browser's
// Login Data) or "proc" (process files) somewhere in the text. Most words of a command (options, branch
// names, subcommands) have none of these and need no further work; any
// other byte sends the text the long way.
static bool plainly_not_secret(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    using namespace secret_signs;
    const auto sign = kSigns[static_cast<unsigned char>(path[i])];
    if (sign == kNone) continue;
    switch (sign) {
      case kByte: return false;
      case kUnderscore:
        if (i >= 2 && (path[i - 2] | 0x20) == 'i' && (path[i - 1] | 0x20) == 'd') return false;
        break;
      case kP:
        if (i + 4 <= path.size() && (path[i + 1] | 0x20) == 'r' && (path[i + 2] | 0x20) == 'o' &&
            (path[i + 3] | 0x20) == 'c') {
          return false;
        }
        break;
      case kL:
        // A browser's "Login Data" and "Cookies" and its profile folders
        // under AppData are the rows of the secret list without a dot.
        if (i + 5 <= path.size() && (path[i + 1] | 0x20) == 'o' && (path[i + 2] | 0x20) == 'g' &&
            (path[i + 3] | 0x20) == 'i' && (path[i + 4] | 0x20) == 'n') {
          return false;
        }
        break;
      case kC:
        if (i + 6 <= path.size() && text::starts_with_ci(path.substr(i), "cookie")) return false;
        break;
      case kA:
        if (i + 7 <= path.size() && text::starts_with_ci(path.substr(i), "appdata")) return false;
        break;
      default: break;
    }
  }
  return true;
}

bool may_name_secret_file(std::string_view text) { return !plainly_not_secret(text); }

// How long the end of a name is that marks a copy kept beside a file: an
// editor's "~", a numbered ".1", or a word such as ".bak" or ".orig". A
// copy of a credential file holds the same credential. 0 when none.
static std::size_t copy_mark_length(std::string_view name) {
  if (name.empty()) return 0;
  if (name.back() == '~') return 1;
  static constexpr std::string_view kMarks[] = {".bak",    ".old",    ".orig", ".save",    ".saved", ".backup",
                                                ".tmp",    ".swp",    "-backup", "-old",   "_backup", "_old"};
  // Every word above ends in one of these letters; most names end in
  // another and are done with here.
  if (std::string_view("kdgep").find(name.back()) != std::string_view::npos) {
    for (const std::string_view mark : kMarks) {
      if (name.size() > mark.size() && name.ends_with(mark)) return mark.size();
    }
  }
  std::size_t digits = 0;
  while (digits < 4 && digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits > 0 && name.size() > digits + 1 && name[name.size() - 1 - digits] == '.') return digits + 1;
  return 0;
}

bool is_secret_file(std::string_view path) {
  if (plainly_not_secret(path)) return false;
  // The key is built in place: most words checked here are short.
  ShortText key;
  append_lower_case_forward(key, path);
  const std::string_view p = key.view();
  if (text_on_secret_list(p)) return true;
  // A copy beside a credential file ("~/.npmrc.bak", "config.json~"), one
  // mark or two ("hosts.yml.bak.1").
  {
    std::string_view original = p;
    for (int marks = 0; marks < 2; ++marks) {
      const std::size_t cut = copy_mark_length(original.substr(original.rfind('/') + 1));
      if (cut == 0) break;
      original.remove_suffix(cut);
      if (text_on_secret_list(original)) return true;
    }
  }
  // A path under a variable that names a base folder is read as under
  // the folder's usual place ("$XDG_CONFIG_HOME/gh/hosts.yml").
  if (p.starts_with('$')) {
    static constexpr std::pair<std::string_view, std::string_view> kBases[] = {
        {"xdg_config_home", "~/.config"}, {"xdg_data_home", "~/.local/share"}, {"xdg_cache_home", "~/.cache"},
        {"xdg_state_home", "~/.local/state"}, {"xdg_runtime_dir", "/run/user/1000"}, {"cargo_home", "~/.cargo"},
        {"gradle_user_home", "~/.gradle"}, {"hf_home", "~/.cache/huggingface"}};
    const bool braced = p.starts_with("${");
    for (const auto& [name, base] : kBases) {
      const std::string_view rest = p.substr(braced ? 2 : 1);
      if (!rest.starts_with(name)) continue;
      std::string_view after = rest.substr(name.size());
      if (braced) {
        // "${XDG_CONFIG_HOME:-$HOME/.config}": the default a reader gives
        // stands for the same usual place.
        if (after.starts_with(":-") || after.starts_with(":=") || after.starts_with('-') || after.starts_with('=')) {
          std::size_t depth = 0;
          std::size_t at = 0;
          for (; at < after.size(); ++at) {
            if (after[at] == '{') ++depth;
            if (after[at] == '}' && depth-- == 0) break;
          }
          after.remove_prefix(at);
        }
        if (!after.starts_with('}')) continue;
        after.remove_prefix(1);
      }
      if (after.empty() || after.front() == '/') return is_secret_file(std::string(base) + std::string(after));
    }
  }
  bool wild = false;
  for (const char c : p) {
    if (c == '*' || c == '?' || c == '[') {
      wild = true;
      break;
    }
  }
  const bool proc = contains(p, "proc");
  if (!wild && !proc) return false;
  // A wildcard never matches the leading dot of a name, so a pattern can
  // reach one of the secret folders (.ssh, .aws, .gnupg) only through a
  // part that starts with a written dot.
  if (!proc && !has_dot_part(p)) return false;
  // The rest is read as a pattern: /proc/<any process>/environ and the
  // like, and (for a word with wildcards) the secret folders. A wildcard
  // never stands for '/', so a text with too few of them cannot meet a
  // rule (the /proc rules need three, the folders two).
  // Both as written and with "." and ".." worked out: a ".." after
  // /proc/self/cwd climbs in the process's folder, not in /proc.
  const std::string normal = normalize_parts(p);
  for (const std::string_view text : {std::string_view(normal), p}) {
    if (text.data() == p.data() && p == normal) break;
    const auto slashes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    if (slashes < 2) continue;
    const PathPattern pattern(wild ? pattern_word(text) : literal_word(text), PathPattern::Options{false, true});
    if (slashes >= 3) {
      if (proc_secret_rules().any_meets(pattern)) return true;
    }
    if (wild && secret_folder_rules().any_meets(pattern)) return true;
  }
  return false;
}

}  // namespace korva
