#pragma once
// Where git finds its repository, hooks and configuration for a command:
// the top folder above the folder it runs in, a git folder a .git file
// names, the hooks folder core.hooksPath names, and the git folder and
// hooks folder a line names outright. Read from the files as git reads
// them, without following a link at their ends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/agent_files.hpp"

namespace korva {

// Where git finds its repository for a command run in `folders` (the
// folder it runs in, then those above): the top folder, the git folder a
// .git file there names, and the hooks folders core.hooksPath names (in
// the git folder's config, then the user's own configuration; a relative
// value is read in the top folder).
struct GitPlace {
  std::vector<ResolvedPath> folders;
  std::optional<ResolvedPath> top;
  std::optional<ResolvedPath> linked;
  std::vector<ResolvedPath> hooks;
  bool moved = false;  // found from a folder the line moved to
};

GitPlace git_place(std::vector<ResolvedPath> folders, const std::optional<std::string>& home);

// Adds the places a line names for git outright: a git folder given by
// --git-dir or GIT_DIR (`git_dirs`; its hooks and configuration are the
// repository's), and hooks folders set for the command (`hooks_dirs`),
// which every place then runs. Words are read in `working_folder`.
void add_named_git_places(const std::vector<std::string>& git_dirs, const std::vector<std::string>& hooks_dirs,
                          const std::vector<ResolvedPath>& folders, std::optional<std::string_view> working_folder,
                          const std::optional<std::string>& home, std::vector<GitPlace>& places);

}  // namespace korva
