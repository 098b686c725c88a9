#pragma once
// The decision's side of agent-written scripts: which folders the
// classifier is given, the request rewritten when a shell command runs a
// file an agent wrote (or a build task file; find_scripts beside the call
// value finds them), the verdict adjusted by the person's earlier answers
// about those files, and, after an allow, the files the call writes
// remembered as the agent's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/tool_call.hpp"
#include "core/foundation/json.hpp"
#include "core/model/request.hpp"
#include "core/model/script_note.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

struct Engine;

// The folders the classifier needs: the project roots (roots.json of the
// data folder, else the engine's fallback roots, then the call's project
// root), the home folder and the folder a shell command runs in.
ScopeContext decision_scope(const Engine& engine, std::string_view tool_name, const Json& tool_input,
                            std::string_view cwd, const std::optional<std::string>& project_root = std::nullopt);

// decision_scope with the folder verdict read before for this same call.
ScopeContext decision_scope(const Engine& engine, const FolderVerdict& folder,
                            const std::optional<std::string>& project_root);

// decision_scope of a call value: its folder verdict and project root.
ScopeContext decision_scope(const Engine& engine, const ToolCall& call);

// A read or write on the shell or project files that runs an unanswered
// file becomes a write on "agent-script" scoped to the file's version.
void rewrite_for_scripts(Request& request, const ScriptFindings& findings);

// The verdict after the script rules: a refused version denies, a plain
// allow of an agent-script asks, and asks get the script's reason.
void apply_script_rules(RuleVerdict& verdict, const ScriptFindings& findings, const Request& request);

// After an allow: the files the call writes, remembered as the context's
// agent's, under its project folder. `writes` is the call's reading from
// decision_command_writes, if any.
void record_decision_writes(Engine& engine, const CallContext& context, std::string_view tool_name,
                            const Json& tool_input, std::string_view cwd, std::int64_t now,
                            const CommandWrites* writes = nullptr);

// The same for a call value, with the writes read when it was built.
void record_decision_writes(Engine& engine, const ToolCall& call, std::int64_t now);

}  // namespace korva
