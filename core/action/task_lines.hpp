#pragma once
// The command lines a project's task file runs: the scripts of a
// package.json that a package manager's command runs, and the recipe lines
// of a Makefile. A command that starts such a task runs those lines, so the
// files they run and the files the tools they start load by themselves
// count as files the command runs, whoever wrote the task file.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/run_file_check.hpp"

namespace korva {

// The scripts of a package.json `text` that `tool` (npm, pnpm, yarn, bun)
// given `args` runs: a script named (npm run x, npm test, yarn x) with its
// pre and post scripts, or the install and publish scripts that the
// package manager's other commands run. None when the text is not a
// package.json with scripts.
std::vector<std::string> package_script_lines(std::string_view text, std::string_view tool,
                                              std::span<const std::string> args);

// Every recipe line of a Makefile `text` (a justfile's too, whose recipes
// may be indented by spaces: `spaces_indent`), with continued lines joined
// and the prefixes @, - and + taken off. All targets are taken: which one
// a target depends on is the tool's to tell.
std::vector<std::string> recipe_lines(std::string_view text, bool spaces_indent = false);

// The files a Makefile `text` includes (include, -include, sinclude), as
// written; words make builds from variables or patterns are left out.
std::vector<std::string> makefile_includes(std::string_view text);

// Adds to `run` what the lines of its tasks' files run, read now from the
// task files in their folders (a few levels deep, for tasks that start
// other tasks). A task file that is missing, not a plain file or too large
// adds nothing: then the task file itself is all that is known.
void add_task_lines(RunFiles& run, std::optional<std::string_view> working_folder,
                    const std::optional<std::string>& home);

// Whether a lower-cased command may start a task whose lines it runs.
bool starts_task_lines(std::string_view lower_command);

}  // namespace korva
