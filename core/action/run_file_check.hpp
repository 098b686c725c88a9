#pragma once
// Which files a shell command would run (scripts named to an interpreter or
// launcher, the command word itself, a Python module given with -m, and the
// task files of build tools), and for those an agent wrote, what the person
// is shown when asked whether to let them run.
//
// A file the agent wrote, or that the same command writes before running
// it, yields a ScriptNote; notes are sorted by the answer remembered for that
// exact version of the file: approved before (dropped), refused before, or
// never answered. Nothing here fails a decision: files that cannot be read,
// folders and words that do not resolve are left out.
//
// The head of a file travels in an ask that may reach a phone or a team hub,
// so files are read carefully: a symbolic link is never followed, a file the
// path rules class as secret or protected is never read, and at most 8 MiB of
// one file is read: a larger file is not read at all. Such files still get a
// note, without a head, versioned by their identity and times.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action/agent_files.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/model/script_note.hpp"

namespace korva {

// Files larger than this are not read.
inline constexpr std::uint64_t kRunFileMaxBytes = 8'388'608;
inline constexpr std::size_t kNoteHeadLines = 20;

// One file a command would run, relative to the command's own folder unless
// absolute.
struct RunTarget {
  enum class Kind : std::uint8_t { File, Module, Folder, ModuleFolder };
  Kind kind = Kind::File;
  // A file: the path word. A module: its path with dots made into '/',
  // without extension. A folder: the path word of a folder any file of
  // which may run (find ... -exec sh {} runs the files it finds there). A
  // module folder: the folder an interpreter looks in first for the
  // modules it imports, where a module of a standard library's name runs
  // in its stead.
  std::string path;
  bool is_command = false;  // files only: the command word itself

  friend auto operator<=>(const RunTarget&, const RunTarget&) = default;
};

// A task a command starts through a task file whose lines it runs (npm run
// x, make): the row, the folder it runs in as written ("" for the
// command's own), a task file named by an option, and the command's words
// after its name.
struct TaskRun {
  const Build* row = nullptr;
  std::string folder;
  std::string file;
  std::string tool;
  std::vector<std::string> args;
};

struct RunFiles {
  std::set<RunTarget> targets;
  // The build rows whose command matched, in the order they matched; they
  // point into the embedded table.
  std::vector<const Build*> builds;
  // The folders git commands of the line run in, as written ("" for the
  // working folder; else after a cd on the line or git's -C), where git
  // looks for its repository, hooks and configuration.
  std::vector<std::string> git_folders;
  // Git folders the line names outright (--git-dir, GIT_DIR=) and hooks
  // folders it sets for one command (-c core.hooksPath=), as written.
  std::vector<std::string> git_dirs;
  std::vector<std::string> hooks_dirs;
  std::vector<TaskRun> tasks;
};

// Callers pass depth 0; inline commands (bash -c and the like) are followed
// three levels deep.
RunFiles collect_run_files(std::string_view command, unsigned depth = 0);
// The same for a line run in `folder` (a path word, "" for the command's
// own folder), as a task's lines run in the task file's folder.
RunFiles collect_run_files_in(std::string_view command, unsigned depth, const std::string& folder);

// What the check resolves paths against.
struct RunContext {
  std::optional<std::string> working_folder;
  std::optional<std::string> home_folder;
};

// The working folder and the folders above it, at most 12, nearest first;
// the root folder and a bare drive are never listed. Empty without a
// working folder.
std::vector<ResolvedPath> folder_and_parents(const RunContext& context);

struct RunFileNotes {
  std::vector<ScriptNote> never_answered;
  std::vector<ScriptNote> refused;
};

// The whole check for one shell command. The home folder is taken from the
// environment (USERPROFILE, else HOME).
RunFileNotes check_command_runs(std::string_view command, std::optional<std::string_view> working_folder,
                                const AgentFiles& journal);

// Whether the check can find anything for this command: it writes a file,
// the journal holds a task file, or the command mentions the name (or the
// folder name) of some file in the journal. When false the check is skipped.
bool run_check_needed(std::string_view command, const AgentFiles& journal);

// Control and invisible characters made visible: C0 controls other than tab
// and line feed as their control pictures (U+2400 + value), DEL as U+2421,
// and C1 controls, the soft hyphen, the Arabic letter mark, zero-width and
// direction marks, word joiners, the byte-order mark and private-use
// characters as "<U+XXXX>". Broken UTF-8 becomes U+FFFD.
std::string printable_text(std::string_view text);

// Runs of blanks and tabs longer than 3 (longer than 32 at the start of a
// line) made visible as "␠", "⇥" or "␠⇥", then "×" and the run's length, so
// text pushed out of view by blanks cannot hide.
std::string mark_long_blank_runs(std::string_view text);

// One head line as a note shows it, with the number of characters cut out
// of its middle: a line over 500 characters keeps its first and last 240
// with U+E000 between them.
std::pair<std::string, std::uint64_t> shape_head_line(std::string_view line);

}  // namespace korva
