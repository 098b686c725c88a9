#pragma once
// The file-system look-ups of one reading of a call, each asked once: while
// a PathProbesHeld lives on the thread, the answer for a path (lstat, stat
// or realpath, its error included) is kept and given again for the same
// path, so the many words and checks of one command that meet one path cost
// one system call between them. Outside one, every look-up asks the file
// system. What is kept is exactly what the call answered; the file system
// is taken as it stood when it was first asked, as the rest of the reading
// does.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace korva {

// lstat and stat of the path: true with `st` filled in, or false with
// errno set as the call set it.
bool probe_lstat(const std::string& path, struct stat& st);
bool probe_stat(const std::string& path, struct stat& st);

// realpath of the path, or none with errno set as the call set it.
std::optional<std::string> probe_real_path(const std::string& path);

class PathProbesHeld {
 public:
  // With `working_folder` (the folder relative words are read in, as the
  // file system spells it), the names of that folder may be listed once
  // and a name not among them answered as not there without a look-up of
  // its own: most words of a command (subcommands, branch names, options'
  // values) name nothing there. Only done where a listing is certain to
  // say what a look-up would: a folder whose file system tells names apart
  // by every byte.
  explicit PathProbesHeld(const std::optional<std::string>& working_folder = std::nullopt);
  ~PathProbesHeld();
  PathProbesHeld(const PathProbesHeld&) = delete;
  PathProbesHeld& operator=(const PathProbesHeld&) = delete;
};

// How many look-ups reached the file system on this thread so far, for
// tests of what a reading asks.
unsigned long long path_probes_made();

}  // namespace korva
