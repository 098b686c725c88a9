#pragma once
// Paths a command takes as data rather than as words of its line: lists of
// files read from a file (xargs -a, tar -T, --files-from, --files0-from,
// parallel's ::::) and the members an archive or a patch writes (tar -x,
// unzip, patch, git apply). What the line shows of them is where they come
// from; what they are is read from the file when it can be, at the time of
// the decision.

#include <span>
#include <string>
#include <vector>

namespace korva {

struct DataPaths {
  // Paths named inside list files, as written there: the command reads
  // (or sends, or removes) them.
  std::vector<std::string> paths;
  // Paths a patch names: the command writes them.
  std::vector<std::string> written;
  // Folders an archive or patch unpacks into (its -C, -d or --directory
  // value; "." for the folder the command runs in).
  std::vector<std::string> unpack_folders;
  // A list or patch the guard cannot read now (missing, too large, the
  // input, a process substitution): its paths cannot be told.
  bool unreadable = false;
};

// The data paths of one simple command, given its words. `cwd` is the
// folder it runs in, for list files named relative to it (empty when not
// known: such a list cannot be read).
DataPaths data_paths(std::span<const std::string> words, const std::string& cwd);

}  // namespace korva
