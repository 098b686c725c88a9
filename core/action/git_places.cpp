#include "core/action/git_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/action/path_probes.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxConfigBytes = 1024 * 1024;  // a larger file is not read

// The text of a plain file of at most kMaxConfigBytes, opened without
// following a link at its end or waiting on a pipe.
std::optional<std::string> small_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// The value of core.hooksPath in one git configuration file; none when the
// file is missing or does not set it. Only the plain form is read: a
// section header "[core]" and a line "hooksPath = value".
std::optional<std::string> hooks_path_in(const std::string& file) {
  const std::optional<std::string> text = small_text(file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  for (std::string_view line : text::text_lines(*text)) {
    line = trim_white_space(line);
    if (line.starts_with('[')) {
      // A setting may follow the section's header on its line.
      const std::size_t close = line.find(']');
      const std::string header = lower_case(line.substr(0, close == std::string_view::npos ? line.size() : close + 1));
      in_core = header == "[core]" || header.starts_with("[core ") || header.starts_with("[core\t");
      if (close == std::string_view::npos) continue;
      line = trim_white_space(line.substr(close + 1));
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower_case(trim_white_space(line.substr(0, eq))) != "hookspath") continue;
    // The value as git reads it: quotes joined away, and a comment (# or
    // ;) outside quotes ending it.
    std::string value;
    bool quoted = false;
    for (const char c : trim_white_space(line.substr(eq + 1))) {
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value.push_back(c);
      }
    }
    found = std::string(trim_white_space(value));  // the last setting wins
  }
  return found;
}

// The repository's top folder for a command run in `folders` (the working
// folder, then the folders above it): the first holding a .git entry.
const ResolvedPath* repository_top(const std::vector<ResolvedPath>& folders) {
  for (const ResolvedPath& folder : folders) {
    struct stat st {};
    if (probe_stat(folder.path + "/.git", st)) return &folder;
  }
  return nullptr;
}

// The git folder a .git file names ("gitdir: <folder>", as a work tree or
// a submodule keeps it, or `git init --separate-git-dir` writes it), read
// in the top folder; none when .git is a folder or names nothing.
std::optional<ResolvedPath> linked_git_folder(const ResolvedPath& top, const std::optional<std::string>& home) {
  const std::string file = top.path + "/.git";
  struct stat st {};
  if (!probe_stat(file, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::optional<std::string> text = small_text(file);
  if (!text) return std::nullopt;
  for (std::string_view line : text::text_lines(*text)) {
    line = trim_white_space(line);
    if (!line.starts_with("gitdir:")) continue;
    const std::string_view named = trim_white_space(line.substr(7));
    if (named.empty()) return std::nullopt;
    return resolve_path_word(named, std::string_view(top.path), home);
  }
  return std::nullopt;
}

}  // namespace

GitPlace git_place(std::vector<ResolvedPath> folders, const std::optional<std::string>& home) {
  GitPlace place;
  place.folders = std::move(folders);
  if (const ResolvedPath* top = repository_top(place.folders)) {
    place.top = *top;
    place.linked = linked_git_folder(*top, home);
  }
  std::vector<std::string> files;
  if (place.top) files.push_back((place.linked ? place.linked->path : place.top->path + "/.git") + "/config");
  if (home) {
    files.push_back(*home + "/.gitconfig");
    files.push_back(*home + "/.config/git/config");
  }
  for (const std::string& file : files) {
    const std::optional<std::string> value = hooks_path_in(file);
    if (!value || value->empty()) continue;
    const std::optional<std::string_view> base =
        place.top ? std::optional<std::string_view>(place.top->path) : std::optional<std::string_view>();
    if (auto r = resolve_path_word(*value, base, home)) place.hooks.push_back(std::move(*r));
    break;
  }
  return place;
}

void add_named_git_places(const std::vector<std::string>& git_dirs, const std::vector<std::string>& hooks_dirs,
                          const std::vector<ResolvedPath>& folders, std::optional<std::string_view> working_folder,
                          const std::optional<std::string>& home, std::vector<GitPlace>& places) {
  for (const std::string& dir : git_dirs) {
    if (auto named = resolve_path_word(dir, working_folder, home)) {
      GitPlace place;
      place.folders = folders;
      if (!folders.empty()) place.top = folders.front();
      if (auto value = hooks_path_in(named->path + "/config"); value && !value->empty()) {
        if (auto r = resolve_path_word(*value, working_folder, home)) place.hooks.push_back(std::move(*r));
      }
      place.linked = std::move(*named);
      places.push_back(std::move(place));
    }
  }
  if (hooks_dirs.empty()) return;
  if (places.empty()) places.push_back(GitPlace{folders, {}, {}, {}, false});
  for (const std::string& dir : hooks_dirs) {
    if (auto r = resolve_path_word(dir, working_folder, home)) {
      for (GitPlace& place : places) place.hooks.push_back(*r);
    }
  }
}


}  // namespace korva
