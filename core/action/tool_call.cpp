#include "core/action/tool_call.hpp"

#include <array>
#include <cstdlib>
#include <span>
#include <utility>

#include "core/action/agent_files.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/run_file_check.hpp"
#include "core/action/url.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/utf8.hpp"
#include "core/model/enum_json.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxToolUseId = 128;
constexpr std::size_t kMaxPassDocBytes = 128;
constexpr std::string_view kConnectorAgentPrefix = "mcp:connect-";

std::string str_member(const Json& body, std::string_view name) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

struct OpenClawRow {
  std::array<std::string_view, 8> names;
  std::string_view tool;
  std::string_view member;
  std::array<std::string_view, 4> from;
};

constexpr std::array<OpenClawRow, 5> kOpenClawTools = {{
    {{"exec", "bash", "shell", "process", "run_command", "run", "terminal"},
     "Bash",
     "command",
     {"command", "cmd", "script", "input"}},
    {{"read", "read_file", "cat", "view", "open_file"}, "Read", "file_path", {"path", "file_path", "file", "filename"}},
    {{"write", "write_file", "edit", "edit_file", "apply_patch", "patch", "str_replace", "create_file"},
     "Write",
     "file_path",
     {"path", "file_path", "file", "filename"}},
    {{"web_fetch", "fetch", "browser", "browse", "http_get", "open_url"}, "WebFetch", "url", {"url", "uri", "href"}},
    {{"web_search", "search"}, "WebSearch", "query", {"query", "q"}},
}};

// The one value the listed members of an OpenClaw input agree on: the
// empty string when none holds text, none when one holds something other
// than text (or null) or two hold different texts, and when the input is
// neither an object nor null. OpenClaw's tool takes one of them, and which
// one it takes cannot be told from here.
std::optional<std::string> agreed_str_field(const Json& object, std::span<const std::string_view> names) {
  if (object.is_null()) return std::string();
  if (!object.is_object()) return std::nullopt;
  std::optional<std::string> agreed;
  for (std::string_view n : names) {
    if (n.empty()) continue;
    const Json* v = object.find(n);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    if (v->as_string().empty()) continue;
    if (agreed && *agreed != v->as_string()) return std::nullopt;
    agreed = v->as_string();
  }
  return agreed.value_or(std::string());
}

// Code points that pad a name without being seen: the white space a
// JavaScript trim() removes, and the invisible format characters.
bool is_padding(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         (c >= 0x2060 && c <= 0x2064) || c == 0x3000 || c == 0xFEFF || c == 0;
}

// The length of the UTF-8 sequence at `at` and its code point; a byte that
// does not start a valid sequence is taken alone, as no padding.
std::size_t code_point_at(std::string_view text, std::size_t at, char32_t& c) {
  const auto [len, value] = utf8_front(text.substr(at));
  if (len == 0) {
    c = 0xFFFD;
    return 1;
  }
  c = value;
  return len;
}

// The tool name without the padding at either end, so " Exec\u200b" is
// looked up as the exec it would be once trimmed.
std::string_view without_padding(std::string_view name) {
  std::size_t start = 0;
  char32_t c = 0;
  while (start < name.size()) {
    const std::size_t len = code_point_at(name, start, c);
    if (!is_padding(c)) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t at = start; at < name.size();) {
    const std::size_t len = code_point_at(name, at, c);
    at += len;
    if (!is_padding(c)) end = at;
  }
  return name.substr(start, end - start);
}

std::optional<std::string> home_key() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (const char* v = std::getenv(name); v && is_valid_utf8(v)) return path_key(v);
  }
  return std::nullopt;
}

// The command a shell call runs; other tools run none.
std::string_view shell_command(std::string_view tool_name, const Json& tool_input) {
  return is_shell_tool(tool_name) ? json_str_ref(tool_input, "command") : std::string_view();
}

// The first `count` code points of UTF-8 text (a stray byte counts as one).
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && i > 0) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// What a fetched address carries out to its server. An address longer than
// the classifier searches is taken for a send as it stands, and is not read
// again here.
std::string fetch_carried_text(std::string_view tool_name, const Json& tool_input) {
  if (tool_name != "WebFetch") return std::string();
  const std::string_view url = json_str_ref(tool_input, "url");
  return url.size() > kMaxMinedBytes ? std::string() : url_carried_text(url);
}

// Whether the payee of a payment (or withdrawal) an MCP tool makes reads.
// Only such calls are asked about it, and only for them are the payee
// members walked.
bool money_payee_read(std::string_view tool_name, const Json& tool_input) {
  if (!tool_name.starts_with("mcp__") || !moves_money_or_withdraws(mcp_named_action(tool_name))) return false;
  return payee_values_found(tool_name, tool_input);
}

}  // namespace

namespace {

// The tool call of a body whose input was already taken out of it.
HookToolCall hook_tool_call_with(const Json& body, Json input) {
  HookToolCall call;
  call.tool_input = std::move(input);
  const Json* name = body.is_object() ? body.find("tool_name") : nullptr;
  if (name && name->is_string()) call.tool_name = name->as_string();
  if (str_member(body, "connector") != "openclaw") return call;

  const std::string sent = call.tool_name.value_or("");
  const std::string lower = lower_case(without_padding(sent));
  for (const OpenClawRow& row : kOpenClawTools) {
    for (std::string_view n : row.names) {
      if (n.empty() || n != lower) continue;
      const std::optional<std::string> value = agreed_str_field(call.tool_input, row.from);
      // A call whose input cannot be read as one value is no call the
      // decision can judge: the route refuses it as bad input.
      if (!value) return HookToolCall{std::nullopt, call.tool_input};
      Json translated = Json::object();
      translated.set(row.member, *value);
      return HookToolCall{std::string(row.tool), std::move(translated)};
    }
  }
  call.tool_name = "mcp__openclaw__" + sent;
  return call;
}

}  // namespace

HookToolCall hook_tool_call(const Json& body) {
  const Json* input = body.is_object() ? body.find("tool_input") : nullptr;
  return hook_tool_call_with(body, input ? *input : Json::object());
}

HookToolCall hook_tool_call(Json&& body) {
  Json* input = body.is_object() ? body.find("tool_input") : nullptr;
  Json taken = input ? std::move(*input) : Json::object();
  return hook_tool_call_with(body, std::move(taken));
}

std::optional<std::string> usable_tool_use_id(const Json& body) {
  const std::string id = str_member(body, "tool_use_id");
  if (id.empty() || id.size() > kMaxToolUseId) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  return id;
}

std::optional<std::string> hook_project_root(const Json& body) {
  const std::string key = path_key(str_member(body, "project_dir"));
  if (key.size() < 4 && key.find('/') == std::string::npos) return std::nullopt;
  if (key.ends_with(":")) return std::nullopt;
  if (const auto home = home_key(); home && *home == key) return std::nullopt;
  return key;
}

std::optional<PassHint> hook_pass_hint(std::string_view agent, const Json& body) {
  if (!agent.starts_with(kConnectorAgentPrefix)) return std::nullopt;
  // A connector that does not say what it does is held to the riskiest
  // reading of it.
  const PassHint unknown{"unknown", "unknown", ActionKind::Delete, std::nullopt, false};
  const Json* pass = body.is_object() ? body.find("pass") : nullptr;
  if (!pass || !pass->is_object()) return unknown;
  const Json* action = pass->find("action");
  const Json* service = pass->find("service");
  const Json* op = pass->find("op");
  if (!action || !service || !op || !service->is_string() || !op->is_string()) return unknown;
  auto kind = read_action_kind(*action);
  if (!kind) return unknown;
  PassHint hint{service->as_string(), op->as_string(), *kind, std::nullopt, false};
  if (const Json* doc = pass->find("doc"); doc && doc->is_string() && doc->as_string().size() <= kMaxPassDocBytes) {
    hint.doc = doc->as_string();
    const Json* own = pass->find("own");
    hint.own = own && own->is_bool() && own->as_bool();
  }
  return hint;
}

bool is_shell_tool(std::string_view tool_name) { return tool_name == "Bash" || tool_name == "PowerShell"; }

std::string_view readable_command(std::string_view tool_name, const Json& tool_input) {
  const std::string_view command = shell_command(tool_name, tool_input);
  return command.size() > kMaxReadCommandBytes ? std::string_view() : command;
}

bool command_beyond_reading(std::string_view tool_name, const Json& tool_input) {
  return shell_command(tool_name, tool_input).size() > kMaxReadCommandBytes;
}

ToolAction unread_command_action(std::string_view tool_name, const Json& tool_input) {
  ToolAction action;
  action.action = ActionKind::Write;
  action.service = "unreadable-command";
  action.scope = std::string(tool_name) + ":" + std::string(first_code_points(shell_command(tool_name, tool_input), 60));
  return action;
}

FolderVerdict decision_folder(std::string_view tool_name, const Json& tool_input, std::string_view cwd) {
  return command_leaves_project(readable_command(tool_name, tool_input), cwd, agent_home_folder());
}

std::string shown_cwd_text(std::string_view tool_name, const Json& tool_input, std::string_view cwd) {
  if (!is_shell_tool(tool_name)) return std::string(cwd);
  return shown_cwd_text(tool_name, cwd, decision_folder(tool_name, tool_input, cwd));
}

std::string shown_cwd_text(std::string_view tool_name, std::string_view cwd, const FolderVerdict& folder) {
  if (!is_shell_tool(tool_name)) return std::string(cwd);
  // A cd the text cannot follow names where it was going (or "another
  // folder"); a followed one moves only when it lands somewhere else.
  std::string moved_to;
  if (folder.elsewhere) {
    moved_to = folder.note;
  } else if (path_key(folder.run_folder) != path_key(folder.start_folder)) {
    moved_to = folder.run_folder;
  } else {
    return std::string(cwd);
  }
  if (folder.start_folder.empty()) return "moves to " + moved_to;
  return "Starts in " + folder.start_folder + ", moves to " + moved_to;
}

std::optional<CommandWrites> decision_command_writes(std::string_view tool_name, const Json& tool_input) {
  if (!is_shell_tool(tool_name)) return std::nullopt;
  return read_command_writes(readable_command(tool_name, tool_input));
}

std::string command_sha256_of(std::string_view command) { return sha256_hex(command); }

ToolCall read_tool_call(std::string tool_name, Json tool_input, std::string cwd, CallContext context) {
  ToolCall call;
  call.beyond_reading = command_beyond_reading(tool_name, tool_input);
  call.folder = decision_folder(tool_name, tool_input, cwd);
  call.writes = decision_command_writes(tool_name, tool_input);
  if (is_shell_tool(tool_name) && tool_input.is_object()) {
    const Json* command = tool_input.find("command");
    call.command_sha256 = command_sha256_of(command && command->is_string() ? command->as_string() : std::string());
  }
  call.carried_text = fetch_carried_text(tool_name, tool_input);
  call.payee_read = money_payee_read(tool_name, tool_input);
  call.tool_name = std::move(tool_name);
  call.tool_input = std::move(tool_input);
  call.cwd = std::move(cwd);
  call.context = std::move(context);
  return call;
}

namespace {

CallContext hook_call_context(std::string agent, const Json& body) {
  CallContext context;
  context.tool_use_id = usable_tool_use_id(body);
  context.pass_hint = hook_pass_hint(agent, body);
  context.project_root = hook_project_root(body);
  context.agent = std::move(agent);
  return context;
}

}  // namespace

std::optional<ToolCall> read_hook_call(std::string agent, const Json& body) {
  HookToolCall named = hook_tool_call(body);
  if (!named.tool_name) return std::nullopt;
  CallContext context = hook_call_context(std::move(agent), body);
  return read_tool_call(std::move(*named.tool_name), std::move(named.tool_input), str_member(body, "cwd"),
                        std::move(context));
}

std::optional<ToolCall> read_hook_call(std::string agent, Json&& body) {
  // Everything else is read from the body before its input is taken out.
  CallContext context = hook_call_context(std::move(agent), body);
  std::string cwd = str_member(body, "cwd");
  HookToolCall named = hook_tool_call(std::move(body));
  if (!named.tool_name) return std::nullopt;
  return read_tool_call(std::move(*named.tool_name), std::move(named.tool_input), std::move(cwd), std::move(context));
}

CallReport read_hook_report(std::string agent, const Json& body) {
  CallReport report;
  report.call = read_hook_call(agent, body);
  report.agent = std::move(agent);
  report.tool_use_id = str_member(body, "tool_use_id");
  report.session_id = str_member(body, "session_id");
  report.response = body.is_object() ? body.find("tool_response") : nullptr;
  report.failed = str_member(body, "hook_event_name") == "PostToolUseFailure";
  if (report.response && report.response->is_object()) {
    const Json& response = *report.response;
    if (const Json* e = response.find("is_error"); e && e->is_bool() && e->as_bool()) report.failed = true;
    if (const Json* e = response.find("error"); e && !e->is_null()) report.failed = true;
  }
  return report;
}

ToolAction map_tool_call(const ToolCall& call, const ScopeContext& scope) {
  if (call.beyond_reading) return unread_command_action(call.tool_name, call.tool_input);
  return claude_code_request(call.tool_name, call.tool_input, scope, call.writes ? &*call.writes : nullptr);
}

std::optional<std::string_view> known_working_folder(std::string_view cwd) {
  // An empty folder is an unknown one: joined to it, a relative word would
  // turn into a path at the root of the file system.
  return cwd.empty() ? std::nullopt : std::optional<std::string_view>(cwd);
}

ScriptFindings find_scripts(const ToolCall& call, const AgentFiles& journal) {
  if (!is_shell_tool(call.tool_name)) return {};
  const std::string_view command = readable_command(call.tool_name, call.tool_input);
  // Reading and hashing files is kept away from commands that can involve
  // no file an agent wrote.
  if (!run_check_needed(command, journal)) return {};
  RunFileNotes found = check_command_runs(command, known_working_folder(call.cwd), journal);
  ScriptFindings findings;
  findings.notes = std::move(found.never_answered);
  findings.refused = std::move(found.refused);
  return findings;
}

}  // namespace korva
