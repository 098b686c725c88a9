#pragma once
// Sorting the paths an agent touches: this system's own files and the files
// that configure the agents (protected), places that make something run again
// later (persistence), files inside the person's projects, and everything
// else. Also the comparison form of a path, so that two spellings of one
// path compare equal, and the test for files that hold secrets.
//
// Paths are handled as text: a Windows path keeps its drive letter and
// backslashes on any platform, and the rules below read it the same way.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The numeric order is used when a command's touched classes are recorded.
enum class PathClass : std::uint8_t { Protected = 0, Persistence = 1, ProjectFile = 2, OrdinaryFile = 3 };

// What the caller knows about one request; every path here is a path key.
struct ScopeContext {
  std::vector<std::string> roots;   // project root folders
  std::optional<std::string> home;  // the person's home folder
  std::optional<std::string> cwd;   // the folder the agent works in
};

// The comparison form of a path: trimmed, '\' turned into '/', lower-cased,
// empty and "." parts dropped, ".." resolved (never above a drive or the
// start), and no trailing '/'. C:\Users\Ann\..\Bob\ gives c:/users/bob.
std::string path_key(std::string_view text);

// The middle of path_key alone, for text already in '/' form (and, where the
// caller wants it, lower case): split, drop, resolve "..", join, and put a
// leading '/' back. Case is left as it is.
std::string normalize_parts(std::string_view text);

// The class of one path as an agent wrote it (a tool's file path, or one word
// of a shell command with its quotes). Never fails.
PathClass classify_path(std::string_view word, const ScopeContext& context);

// Whether the named file holds secrets (key files, credential files, the
// contents of ~/.ssh, ~/.aws and ~/.gnupg).
bool is_secret_file(std::string_view path);

// True when `key` is `folder` or lies below it. Plain byte comparison of
// path keys.
bool is_within(std::string_view key, std::string_view folder);

// True when the key lies within some project root.
bool in_project(std::string_view key, std::span<const std::string> roots);

// Whether the text names a start-up, scheduling or hook folder.
bool is_persistence_path(std::string_view text);

// Shell start-up files (.bashrc, config.fish, profile.ps1 and the like).
bool is_startup_file(std::string_view name);

// The bridge's own files, protected wherever they are.
bool is_protected_file_name(std::string_view name);

// This system's own folders as path keys: the data folder, the default data
// folder and the folder of the running program. A change of the environment
// (KORVA_HOME and the rest) counts from the next call on.
std::vector<std::string> own_folder_keys();

}  // namespace korva
