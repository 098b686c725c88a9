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

// A file whose text a step prints as names for a later step (cat list |
// xargs cat, $(cat list), $(< list)) stands among the found roots as this
// byte and the file's word.
inline constexpr char kListedNamesRoot = '\x01';
// The same for a file whose text a substitution puts in the line: its
// words may be any text (a commit message, a header), so a file that
// cannot be read now names nothing rather than making the command
// unreadable; text made anew from a file (an empty file word) still does.
inline constexpr char kSubstitutedNamesRoot = '\x02';

// The names the file `written` holds, split at line ends and at blanks
// both (the later step may take either); unreadable when the file cannot be
// read now, as data_paths reads its lists.
DataPaths listed_names(const std::string& written, const std::string& cwd);

}  // namespace korva
