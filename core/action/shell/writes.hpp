#pragma once
// What a command line writes, read from its text alone: the redirect
// targets and output files of each simple command, and the folders under
// which a step reads files it did not name.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The files the simple command writes, as written in it: redirect targets
// first, then the command's own targets (tee, sed -i, cp, Set-Content ...),
// then the files its output options and operands name (output_targets in
// shell_options).
std::vector<std::string> write_targets(std::string_view simple_command);

// What step `i` of a line writes, the steps being the line's simple
// commands (simple_command_views): the cut at every '|' and '&' also falls
// inside the operators >| and >& (echo x >| ~/.bashrc), so a step that ends
// in '>' right before such a cut is read together with the next one, which
// holds its target.
std::vector<std::string> step_write_targets(std::string_view line, std::span<const std::string_view> steps,
                                            std::size_t i);

// A whole command line read once for what it writes: its simple commands
// (split_simple_commands) and, for each, its write_targets and the folders
// under which it reads files it has not named (found_file_roots). Several
// steps of one decision need exactly this; they share one reading instead
// of each splitting the line again. Only text goes in, so the reading says
// nothing about the file system and may be shared freely within the
// decision.
struct CommandWrites {
  std::string command;                             // the line it was read from
  std::vector<std::string> simple;                 // split_simple_commands(command)
  std::vector<std::vector<std::string>> targets;   // write_targets(simple[i])
  std::vector<std::vector<std::string>> found_roots;  // found_file_roots(command)[i]
};

// For each simple command of the line (as split_simple_commands gives
// them), the folders under which it reads the contents of files it did not
// name: what find, fd or diff read for it (found_files in shell_options),
// and the files named by what find, ls and the like print when those names
// reach it through a pipe, through xargs or as a substitution among its
// words, unless it only handles the names. Names written to a file that a
// later step of the line may read count as read by the step that wrote
// them. Roots as written; "." is the folder the step runs in, "/" anywhere
// (names found after a folder change inside a substitution).
std::vector<std::vector<std::string>> found_file_roots(std::string_view command);
CommandWrites read_command_writes(std::string_view command);

}  // namespace korva
