#pragma once
// What an ask shows about an agent-written script or task file that a shell
// command would run: the file, its version and the first lines of it. The
// run-file check fills these; an ask carries them in its `script` list so the
// person sees them and the answer can be recorded per version.

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

struct ScriptNote {
  std::string key;    // path key of the file
  std::string path;   // the path as shown
  std::string kind;   // "script" or "build"
  std::string label;  // "script", or the task file's label ("package.json", "git hook")
  std::uint64_t size = 0;
  // 64 lower-case hex of the file's SHA-256, or "cmd:" and the hash of the
  // command text when the same command writes the file.
  std::string sha256;
  std::vector<std::string> head;
  std::vector<std::uint64_t> head_cut;
  std::uint64_t total_lines = 0;
  bool same_command = false;

  friend bool operator==(const ScriptNote&, const ScriptNote&) = default;
};

// The object with its ten members in declared order.
Json script_note_to_value(const ScriptNote& note);

// Accepts any member order (unknown members skipped) and the array of the
// members in declared order; `head_cut`, `total_lines` and `same_command`
// may be missing.
ReadResult<ScriptNote> read_script_note(const Json& v);

}  // namespace korva
