#pragma once
// The decision's side of agent-written scripts: which folders the
// classifier is given, which files a shell command would run that an agent
// wrote (or build task files), the request rewritten when it runs one, the
// verdict adjusted by the person's earlier answers about those files, and,
// after an allow, the files the call writes remembered as the agent's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell_words.hpp"
#include "core/foundation/json.hpp"
#include "core/model/request.hpp"
#include "core/model/script_note.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

struct Engine;

// The agent-written file versions a command would run: those nobody
// answered yet and those the person refused before.
struct ScriptFindings {
  std::vector<ScriptNote> notes;
  std::vector<ScriptNote> refused;
};

// A shell command longer than this is not read at all: it is unreadable at
// once. Reading some shapes of text (long runs of escapes, quotes, pipes,
// here-document lines, deeply nested substitutions) costs more than linear
// time, and the decisions of every agent wait while one is read. Commands
// agents really run are far shorter.
inline constexpr std::size_t kMaxReadCommandBytes = 64 * 1024;

// True for a Bash or PowerShell call whose command is longer than
// kMaxReadCommandBytes.
bool command_beyond_reading(std::string_view tool_name, const Json& tool_input);

// What such a call is taken for without reading it: a write on the
// "unreadable-command" service, scoped like any shell call by the tool and
// the command's first 60 characters.
ToolAction unread_command_action(std::string_view tool_name, const Json& tool_input);

// The folders the classifier needs: the project roots (roots.json of the
// data folder, else the engine's fallback roots, then the call's project
// root), the home folder and the folder a shell command runs in.
ScopeContext decision_scope(const Engine& engine, std::string_view tool_name, const Json& tool_input,
                            std::string_view cwd);

// Where the call's command runs after its leading cd steps (read from the
// text alone, with the agent's home folder as it is now), as decision_scope
// and shown_cwd_text read it.
FolderVerdict decision_folder(std::string_view tool_name, const Json& tool_input, std::string_view cwd);

// decision_scope with the folder verdict read before for this same call.
ScopeContext decision_scope(const Engine& engine, const FolderVerdict& folder);

// The script check of a Bash or PowerShell call; empty for other tools.
ScriptFindings find_scripts(const Engine& engine, std::string_view tool_name, const Json& tool_input,
                            std::string_view cwd);

// A read or write on the shell or project files that runs an unanswered
// file becomes a write on "agent-script" scoped to the file's version.
void rewrite_for_scripts(Request& request, const ScriptFindings& findings);

// The verdict after the script rules: a refused version denies, a plain
// allow of an agent-script asks, and asks get the script's reason.
void apply_script_rules(RuleVerdict& verdict, const ScriptFindings& findings, const Request& request);

// The working folder as an ask shows it: where a shell command starts and
// where it moves to when it moves, else the folder itself.
std::string shown_cwd_text(std::string_view tool_name, const Json& tool_input, std::string_view cwd);
// The same with the folder verdict read before for this same call.
std::string shown_cwd_text(std::string_view tool_name, std::string_view cwd, const FolderVerdict& folder);

// A shell call's command read once for what it writes, for the classifier
// and for recording the writes after an allow; none for other tools.
std::optional<CommandWrites> decision_command_writes(std::string_view tool_name, const Json& tool_input);

// After an allow: the files the call writes, remembered as this agent's.
// `writes` is the call's reading from decision_command_writes, if any.
void record_decision_writes(Engine& engine, std::string_view tool_name, const Json& tool_input,
                            std::string_view cwd, std::int64_t now, const CommandWrites* writes = nullptr);

}  // namespace korva
