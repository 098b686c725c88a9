#pragma once
// The folder a command runs in, read from its text: the cd steps at its
// start followed from the working folder, and whether it changes folder
// later in a way the text cannot follow.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

struct FolderVerdict {
  std::string start_folder;  // the working folder as reported
  std::string run_folder;    // after the leading cd steps, with '\' separators
  std::string note;          // empty, the cd target not followed, or "another folder"
  bool elsewhere = false;    // the command moves to a folder that cannot be told
};

// Follows the cd steps at the start of the command (at most nine) from the
// working folder. Any step that cannot be followed, and any later change of
// folder, makes the command count as running in another folder.
FolderVerdict command_leaves_project(std::string_view command, std::string_view working_folder,
                                     std::optional<std::string_view> home_folder);

// The folder a cd to `target` reaches from `current`, in Windows form; none
// when it cannot be told from the text (variables, "-", wildcards, a root
// path that is not a drive, a relative path without a current folder).
std::optional<std::string> resolve_cd_target(std::optional<std::string_view> current, std::string_view target,
                                             std::optional<std::string_view> home_folder);

// Whether the word changes folder: cd and its kin, also glued to "." or a
// separator as cmd writes them ("cd..", "cd\").
bool is_folder_change(std::string_view word);

}  // namespace korva
