#pragma once
// One tool call as a hook reports it, read once: the tool and its input
// (OpenClaw's names and inputs translated to the tools they stand for), the
// caller's folder, the per-call context, and what every step of the
// decision needs from the call's text: where a shell command runs, what it
// writes, whether it is too long to read, the hash of the whole command,
// the text a fetched address carries out and whether a payment's payee
// reads. The decision takes this value and reads none of it again; the
// scripts a command would run are read from the value by find_scripts,
// once per decision, against the agents' files as they are then.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/agent_files.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/words.hpp"
#include "core/foundation/json.hpp"
#include "core/model/call_context.hpp"
#include "core/model/script_note.hpp"

namespace korva {

// A shell command longer than this is not read at all: it is unreadable at
// once. Reading some shapes of text (long runs of escapes, quotes, pipes,
// here-document lines, deeply nested substitutions) costs more than linear
// time, and the decisions of every agent wait while one is read. Commands
// agents really run are far shorter.
inline constexpr std::size_t kMaxReadCommandBytes = 64 * 1024;

// ---- The hook body --------------------------------------------------------

// The tool call as Claude Code names it: OpenClaw's tool names and inputs
// are translated (a name is looked up without white space or invisible
// characters at its ends); other callers' calls pass as sent (an absent
// input is {}).
struct HookToolCall {
  // None when the body names no tool, or when an OpenClaw input's members
  // name different values for the one the tool takes.
  std::optional<std::string> tool_name;
  Json tool_input;
};
HookToolCall hook_tool_call(const Json& body);
// The same, with the input taken out of the body instead of copied: a
// large input is then never held twice. The body's other members stay.
HookToolCall hook_tool_call(Json&& body);

// The tool-use id kept for the decision: 1 to 128 letters, digits, '_',
// '-', '.' or ':'.
std::optional<std::string> usable_tool_use_id(const Json& body);

// The body's project folder as a path key, unless it is too short to be a
// project, a bare drive, or the person's home folder.
std::optional<std::string> hook_project_root(const Json& body);

// The pass hint for an agent whose id begins "mcp:connect-": the body's
// `pass` description, or an unknown delete when it is missing or does not
// read. None for every other agent.
std::optional<PassHint> hook_pass_hint(std::string_view agent, const Json& body);

// ---- The call value -------------------------------------------------------

struct ToolCall {
  std::string tool_name;
  Json tool_input;
  // The caller's working folder; empty when unknown.
  std::string cwd;
  CallContext context;

  // Read once from the above.
  // A Bash or PowerShell command longer than kMaxReadCommandBytes.
  bool beyond_reading = false;
  // Where the command runs after its leading cd steps.
  FolderVerdict folder;
  // What a shell command writes; none for other tools.
  std::optional<CommandWrites> writes;
  // The hash of the whole command of a Bash or PowerShell call.
  std::optional<std::string> command_sha256;
  // The text a fetched address carries out to its server (its path and
  // query); empty for other tools and for an address too long to search,
  // which the classifier takes for a send as it stands.
  std::string carried_text;
  // For an MCP tool whose name moves money or withdraws: whether the value
  // scans read its payee (payee_values_found). False for every other call.
  bool payee_read = false;
};

// The call value of a tool call with its context.
ToolCall read_tool_call(std::string tool_name, Json tool_input, std::string cwd, CallContext context);

// The call value of a pre-hook body for the agent the dispatcher found:
// the tool call, the body's `cwd`, tool-use id, pass hint and project
// folder. None when the body names no tool the decision can judge.
std::optional<ToolCall> read_hook_call(std::string agent, const Json& body);
// The same, taking the tool's input out of the body.
std::optional<ToolCall> read_hook_call(std::string agent, Json&& body);

// What a post-hook body reports of a call that has run, read once: the call
// as the pre-hook reads it, and how it ended.
struct CallReport {
  std::string agent;
  // None when the body names no tool the decision can judge.
  std::optional<ToolCall> call;
  // The tool-use id as sent (the call's context keeps only a usable one):
  // the spend record of a failed call names its hash.
  std::string tool_use_id;
  std::string session_id;
  // The hook said PostToolUseFailure, or the response carries is_error true
  // or a non-null error.
  bool failed = false;
  // The body's tool_response, or none. It points into the body, which must
  // outlive the report.
  const Json* response = nullptr;
};

// The report of a post-hook body for the agent the dispatcher found.
CallReport read_hook_report(std::string agent, const Json& body);

// What the classifier makes of the call in these folders: the call taken
// for an unreadable write when it is too long to read.
ToolAction map_tool_call(const ToolCall& call, const ScopeContext& scope);

// The agent-written file versions a command would run: those nobody
// answered yet and those the person refused before.
struct ScriptFindings {
  std::vector<ScriptNote> notes;
  std::vector<ScriptNote> refused;
};

// The script check of a Bash or PowerShell call against the journal of the
// files agents wrote, reading those files as they are now; empty for other
// tools and for a command too long to read.
ScriptFindings find_scripts(const ToolCall& call, const AgentFiles& journal);

// The caller's working folder; none when it is unknown (empty).
std::optional<std::string_view> known_working_folder(std::string_view cwd);

// ---- Single readings ------------------------------------------------------
// The readings the call value is built from, for callers that hold only a
// tool name and input.

bool is_shell_tool(std::string_view tool_name);

// The command as the decision reads it: none when it is too long to read,
// so that its folder, its writes and the scripts it runs are not looked for.
std::string_view readable_command(std::string_view tool_name, const Json& tool_input);

// True for a Bash or PowerShell call whose command is longer than
// kMaxReadCommandBytes.
bool command_beyond_reading(std::string_view tool_name, const Json& tool_input);

// What such a call is taken for without reading it: a write on the
// "unreadable-command" service, scoped like any shell call by the tool and
// the command's first 60 characters.
ToolAction unread_command_action(std::string_view tool_name, const Json& tool_input);

// Where the call's command runs after its leading cd steps (read from the
// text alone, with the agent's home folder as it is now).
FolderVerdict decision_folder(std::string_view tool_name, const Json& tool_input, std::string_view cwd);

// The working folder as an ask shows it: where a shell command starts and
// where it moves to when it moves, else the folder itself.
std::string shown_cwd_text(std::string_view tool_name, const Json& tool_input, std::string_view cwd);
// The same with the folder verdict read before for this same call.
std::string shown_cwd_text(std::string_view tool_name, std::string_view cwd, const FolderVerdict& folder);

// A shell call's command read once for what it writes, for the classifier
// and for recording the writes after an allow; none for other tools.
std::optional<CommandWrites> decision_command_writes(std::string_view tool_name, const Json& tool_input);

// The hash an ask and its approvals keep of a whole shell command: the
// SHA-256 of its text as 64 lower-case hex characters.
std::string command_sha256_of(std::string_view command);

}  // namespace korva
