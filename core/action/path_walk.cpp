#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_probes.hpp"
#include "core/foundation/shared_helpers.hpp"

// What the file system says of a path: its real path, the files a pattern
// matches, and whether it is part of a git folder's set-up.

namespace korva::path_parts {
namespace {

// Whether a folder is one git takes for a git folder: it holds a HEAD. (Git
// also wants its objects and refs, which can be added after the settings
// are written.)
bool is_git_folder(const std::string& folder, PathLookups& lookups) {
  if (folder.empty() || !lookups.take()) return false;
  struct stat st {};
  return probe_lstat(folder + "/HEAD", st);
}

}  // namespace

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
    return !probe_stat(real, st) || !S_ISDIR(st.st_mode);
  }
  if ((name == "config" || name == "config.worktree") && is_git_folder(real.substr(0, slash), lookups)) return true;
  for (std::size_t at = real.find("/hooks/"); at != std::string::npos; at = real.find("/hooks/", at + 1)) {
    if (is_git_folder(real.substr(0, at), lookups)) return true;
  }
  return false;
}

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

// The real path of a path as the file system resolves it. When the last
// part does not exist, or is a link to nothing, the path a write would
// create is given (a link is followed to what it names). None when the
// folder does not exist or the look-up budget is spent.
std::optional<std::string> real_path_of(std::string path, PathLookups& lookups) {
  for (int hop = 0; hop < 16; ++hop) {
    if (!lookups.take()) return std::nullopt;
    if (std::optional<std::string> real = probe_real_path(path)) return real;
    if (errno != ENOENT) return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string base = path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!lookups.take()) return std::nullopt;
    std::optional<std::string> parent_found = probe_real_path(parent);
    if (!parent_found) {
      // A link that leads where nothing exists yet is judged by where it
      // leads, as far as the text tells: the folders may be made later.
      if (hop > 0 && errno == ENOENT) return normalize_parts(path);
      return std::nullopt;
    }
    std::string parent_real = std::move(*parent_found);
    if (parent_real == "/") parent_real.clear();
    const std::string whole = parent_real + "/" + base;
    struct stat st {};
    if (!probe_lstat(whole, st) || !S_ISLNK(st.st_mode)) return whole;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(whole.c_str(), target, sizeof target - 1);
    if (n < 0) return std::nullopt;
    const std::string link(target, static_cast<std::size_t>(n));
    path = link.starts_with('/') ? link : parent_real + "/" + link;
  }
  return std::nullopt;
}

namespace {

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

}  // namespace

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
          if (!lookups.take() || !probe_lstat(child, st)) {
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

}  // namespace korva::path_parts
