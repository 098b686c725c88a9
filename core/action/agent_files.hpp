#pragma once
// The agent-files journal: which files each agent wrote, and what the person
// answered when asked whether to let a given version of such a file run.
//
// An agent that writes a script and then runs it would get past the decision
// for the writing and for the running alike; the run-file check reads this
// journal so that such a file is asked about once per version. The journal
// lives in `agent-files.jsonl` in the data folder, one JSON line per record,
// appended to as records change and compacted when the engine opens.
//
// Nothing here stops a decision: a missing data folder, a file that cannot
// be read or written and unreadable lines are passed over silently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/shell/words.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/script_note.hpp"

namespace korva {

inline constexpr std::string_view kAgentFilesName = "agent-files.jsonl";
// Entries older than this are forgotten.
inline constexpr std::int64_t kAgentFilesMaxAgeSecs = 2'592'000;
// A file written again within this time keeps its entry as it is.
inline constexpr std::int64_t kAgentFilesRefreshSecs = 86'400;

struct Written {
  std::string key;    // path key of the file
  std::string agent;  // the agent that wrote it last
  std::int64_t ts = 0;
  std::string root;  // the working folder when first recorded; empty when none
  // Whether the key names a task file of a build tool; worked out from the
  // key, never stored.
  bool is_task = false;

  friend bool operator==(const Written&, const Written&) = default;
};

struct Answered {
  std::string key;
  // The version answered: the 64-hex SHA-256 of the file's bytes, or "cmd:"
  // and the hash of the command text when the command wrote the file itself.
  std::string sha256;
  bool yes = false;
  std::int64_t ts = 0;

  friend bool operator==(const Answered&, const Answered&) = default;
};

// The journal file, opened for appending on the first flush and kept open.
class JournalAppender {
 public:
  JournalAppender() = default;
  ~JournalAppender();
  JournalAppender(const JournalAppender&) = delete;
  JournalAppender& operator=(const JournalAppender&) = delete;
  JournalAppender(JournalAppender&& other) noexcept;
  JournalAppender& operator=(JournalAppender&& other) noexcept;

  // Opens (creating when missing) the file for appending, unless it is
  // already open. False when it cannot be opened.
  bool open(const std::filesystem::path& path);
  bool is_open() const { return fd_ >= 0; }
  // Writes all of the text; an error is reported, not retried.
  bool append(std::string_view text);

 private:
  void close();
  int fd_ = -1;
  std::filesystem::path path_;
};

// The journal as the engine holds it.
struct AgentFiles {
  // At most one entry per key.
  std::vector<Written> written;
  // At most one entry per (key, sha256), in order of last change.
  std::vector<Answered> answered;
  // Lines not yet written to the file.
  std::vector<std::string> pending;
  JournalAppender file;

  const Written* find_written(std::string_view key) const;
  const Answered* find_answered(std::string_view key, std::string_view sha256) const;
};

// One journal line without its line break: {"w":{...}} or {"a":{...}} in
// the canonical form, so the members are sorted.
std::string written_line(const Written& w);
std::string answered_line(const Answered& a);

// The records as they appear inside a line. Either may be given as an array
// of its fields in order; a Written's `root` may be missing.
ReadResult<Written> read_written(const Json& v);
ReadResult<Answered> read_answered(const Json& v);

// Appends the pending lines to the journal file and clears them. Without a
// data folder, or when the file cannot be opened, the lines are dropped.
void flush_agent_files(AgentFiles& state, const std::optional<std::filesystem::path>& data_dir);

// Reads the journal, keeping the last record of each key (and of each
// answered version), and forgets entries 30 days or more older than the
// newest one. When anything was dropped the file is rewritten with what is
// kept, through a temporary sibling renamed over it, so a crash in between
// never loses the journal.
AgentFiles load_agent_files(const std::optional<std::filesystem::path>& data_dir);

// After the engine allows a tool call: remembers the files a file tool or a
// shell command writes as written by this agent, and flushes. A new entry's
// root is the working folder.
void record_written_files(AgentFiles& state, std::string_view tool_name, const Json& tool_input, std::string_view agent,
                          std::optional<std::string_view> working_folder, std::int64_t now,
                          const std::optional<std::filesystem::path>& data_dir);

// The same with the root of a new entry given apart (the caller's project
// folder, which the decision knows better than the working folder).
// `writes`, when given, is the caller's reading of a shell call's command,
// used only when it was read from exactly that command.
void record_written_files(AgentFiles& state, std::string_view tool_name, const Json& tool_input, std::string_view agent,
                          std::optional<std::string_view> working_folder, std::optional<std::string_view> root,
                          std::int64_t now, const std::optional<std::filesystem::path>& data_dir,
                          const CommandWrites* writes = nullptr);

// After the person answered an ask that carries script notes: remembers the
// answer for each note's version, and flushes.
void record_script_answers(AgentFiles& state, std::span<const ScriptNote> notes, bool yes, std::int64_t now,
                           const std::optional<std::filesystem::path>& data_dir);

// The files a shell command writes, fetches or makes runnable, as written in
// it: the write targets of each simple command, curl's and wget's output
// files, and the files a chmod makes executable.
// An archive a command unpacks, as written, and the folder it unpacks it
// into (empty: the working folder). "-" for an archive read from the
// input.
struct Unpacking {
  std::string archive;
  std::string folder;
};
std::vector<Unpacking> unpackings(std::string_view command);

std::vector<std::string> files_written_by_command(std::string_view command);
// The same from a reading of the command made before; the command is read
// afresh when the reading is of another text.
std::vector<std::string> files_written_by_command(std::string_view command, const CommandWrites& writes);

struct ResolvedPath {
  std::string key;   // lower-cased
  std::string path;  // the letters as written
  friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

// A shell word as a fixed path, resolved against the working and home
// folders; none for words built at run time ($, %, backquotes, wildcards),
// for relative words without a working folder, for "~" words without a
// home folder, and for the empty word.
std::optional<ResolvedPath> resolve_path_word(std::string_view word, std::optional<std::string_view> working_folder,
                                              std::optional<std::string_view> home_folder);

// The key of the real path of a resolved path: the file's own real path,
// or, for a file not made yet, its folder's real path with the name added.
// None when neither resolves or when it is the path's own key. A file
// written through a linked folder and run by its real path (or the other
// way round) is then known by both.
std::optional<std::string> real_path_key(const ResolvedPath& resolved);

// Begins with "/", "~" or "\", or has ':' as its second character.
bool looks_absolute(std::string_view word);

// The person's home folder: USERPROFILE, else HOME; an empty value counts
// as unset.
std::optional<std::string> agent_home_folder();

}  // namespace korva
