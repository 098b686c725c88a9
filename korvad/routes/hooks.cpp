#include "korvad/routes/hooks.hpp"

#include <array>
#include <cstdlib>

#include "core/action/claude_code.hpp"
#include "core/action/lineage.hpp"
#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/text_scan.hpp"
#include "core/engine/agent_messages.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/grants.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/utf8.hpp"
#include "core/policy/rule_set_body.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxToolUseId = 128;
constexpr std::size_t kMaxReadChars = 1'000'000;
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

void append_ignored(Engine& engine, std::string_view kind, const Json& body, std::int64_t now) {
  append_engine_log(engine, kind, body, now);
}

}  // namespace

ApiReply hook_deny_reply(AgentMessageKind kind, std::string_view reason) {
  Json body = Json::object();
  body.set("outcome", "deny");
  body.set("ask_id", nullptr);
  body.set("reason", reason);
  body.set("message_en", agent_message(Language::English, AgentMessage::plain(kind)));
  body.set("message_ro", agent_message(Language::Romanian, AgentMessage::plain(kind)));
  return ApiReply{200, std::move(body)};
}

HookToolCall hook_tool_call(const Json& body) {
  HookToolCall call;
  const Json* input = body.is_object() ? body.find("tool_input") : nullptr;
  call.tool_input = input ? *input : Json::object();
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
  auto kind = action_kind_from_value(*action);
  if (!kind) return unknown;
  PassHint hint{service->as_string(), op->as_string(), *kind, std::nullopt, false};
  if (const Json* doc = pass->find("doc"); doc && doc->is_string() && doc->as_string().size() <= kMaxPassDocBytes) {
    hint.doc = doc->as_string();
    const Json* own = pass->find("own");
    hint.own = own && own->is_bool() && own->as_bool();
  }
  return hint;
}

ApiReply hook_pre_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset) {
  if (!engine) return hook_deny_reply(AgentMessageKind::RulesNotVerified, "RulesNotVerified");
  const HookToolCall call = hook_tool_call(body);
  if (!call.tool_name) return hook_deny_reply(AgentMessageKind::InternalError, "BadInput");

  engine->current_tool_use_id = usable_tool_use_id(body);
  engine->pass_hint = hook_pass_hint(engine->current_agent, body);
  engine->project_root = hook_project_root(body);
  const Decision decision = engine_decide(*engine, *call.tool_name, call.tool_input, str_member(body, "cwd"), now, offset);
  engine->project_root.reset();

  Json reply = Json::object();
  reply.set("outcome", outcome_name(decision.outcome));
  reply.set("ask_id", decision.ask_id ? Json(*decision.ask_id) : Json(nullptr));
  reply.set("reason", reason_debug_name(decision.reason));
  const bool silent = decision.message.kind == AgentMessageKind::None;
  reply.set("message_en", silent ? std::string() : agent_message(Language::English, decision.message));
  reply.set("message_ro", silent ? std::string() : agent_message(Language::Romanian, decision.message));
  return ApiReply{200, std::move(reply)};
}

ApiReply hook_post_route(Engine* engine, const Json& body, std::int64_t now) {
  if (!engine) return error_reply(503, "rules_not_verified");
  const Json* response_member = body.is_object() ? body.find("tool_response") : nullptr;
  const Json response = response_member ? *response_member : Json(nullptr);
  bool failed = str_member(body, "hook_event_name") == "PostToolUseFailure";
  if (response.is_object()) {
    if (const Json* e = response.find("is_error"); e && e->is_bool() && e->as_bool()) failed = true;
    if (const Json* e = response.find("error"); e && !e->is_null()) failed = true;
  }

  // Settle what the pre-hook reserved for this call.
  const std::string agent = engine->current_agent;
  const std::string tool_use_id = str_member(body, "tool_use_id");
  const std::string id_hash = sha256_hex(tool_use_id).substr(0, 12);
  std::optional<OpenReservation> reservation;
  if (!tool_use_id.empty() && !engine->open_reservations.empty()) {
    if (auto it = engine->open_reservations.find(agent + "|" + tool_use_id); it != engine->open_reservations.end()) {
      reservation = it->second;
      engine->open_reservations.erase(it);
    }
  }
  if (reservation && engine->spend) {
    if (failed) {
      (void)release_spend(*engine->spend, reservation->id);
      Json entry = Json::object();
      entry.set("event", "released");
      entry.set("agent", agent);
      entry.set("cents", reservation->amount);
      entry.set("tool_use_id_sha256", id_hash);
      append_ignored(*engine, "spend-release", entry, now);
    } else {
      (void)commit_spend(*engine->spend, reservation->id);
    }
  } else if (!reservation && failed) {
    Json entry = Json::object();
    entry.set("event", "refused");
    entry.set("agent", agent);
    entry.set("tool_use_id_sha256", id_hash);
    append_ignored(*engine, "spend-release", entry, now);
  }

  // Remember what the agent has just read: from now on it is content the
  // agent did not write.
  // The call as the dispatcher hands it to every hook route: an OpenClaw
  // agent's tool is read under the name it would have in Claude Code, so
  // what it fetched counts as untrusted like anyone else's.
  HookToolCall call = hook_tool_call(body);
  const std::string tool = call.tool_name.value_or("");
  const Json& input = call.tool_input;
  const ToolAction classified = claude_code_request(tool, input, ScopeContext{});
  std::optional<LineageOrigin> origin;
  const auto file_origin = [&]() -> LineageOrigin {
    if (classified.action != ActionKind::Secret) return {LineageLabel::Untrusted, "file"};
    const auto cut = classified.scope.find_last_of("/\\");
    return {LineageLabel::Sensitive,
            "file:" + (cut == std::string::npos ? classified.scope : classified.scope.substr(cut + 1))};
  };
  if (tool == "Read" || tool == "Grep" || tool == "Glob") {
    origin = file_origin();
  } else if (tool == "NotebookEdit") {
    if (classified.action == ActionKind::Secret) origin = file_origin();
  } else if (tool == "WebFetch" || tool == "WebSearch") {
    origin = LineageOrigin{LineageLabel::Untrusted, "web"};
  } else if (tool == "Bash" || tool == "PowerShell") {
    origin = LineageOrigin{LineageLabel::Untrusted, "shell"};
  } else if (tool.starts_with("mcp__")) {
    origin = LineageOrigin{LineageLabel::Untrusted, classified.service};
  }
  Json ok = Json::object();
  ok.set("ok", true);
  if (!origin) return ApiReply{200, std::move(ok)};

  std::string content = response.is_string() ? response.as_string() : json_compact(response);
  // Only the first million characters are looked at.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxReadChars) {
      content.resize(i);
      break;
    }
    ++chars;
  }
  Json entry = Json::object();
  entry.set("source", tool);
  entry.set("chars", static_cast<std::int64_t>(chars));
  auto appended = append_log_entry(engine->log, "read-observed", entry, now);
  if (!appended) return error_reply(500, appended.error().text());
  auto stored = store_lineage(engine->lineage, content, *origin, agent, str_member(body, "session_id"), now,
                              appended->seq);
  if (!stored) return error_reply(500, stored.error().text());
  return ApiReply{200, std::move(ok)};
}

// The person's words: a grant may come of them. The reply carries the two
// summaries, or nulls when nothing was granted.
ApiReply hook_prompt_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset) {
  if (!engine) return error_reply(503, "rules_not_verified");
  auto granted = grant_from_prompt(*engine, str_member(body, "session_id"), str_member(body, "prompt"), now, offset);
  if (!granted) return error_reply(500, granted.error());
  Json reply = Json::object();
  reply.set("ok", true);
  reply.set("mandate_en", granted->mandate_en ? Json(*granted->mandate_en) : Json(nullptr));
  reply.set("mandate_ro", granted->mandate_ro ? Json(*granted->mandate_ro) : Json(nullptr));
  reply.set("rejected", nullptr);
  return ApiReply{200, std::move(reply)};
}

// A chat message: the person's own counts as a prompt; anyone else's is
// foreign text the agent has now read, so its values are untrusted from
// here on and nothing is granted by it.
ApiReply hook_message_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset) {
  if (!engine) return error_reply(503, "rules_not_verified");
  const Json* owner = body.is_object() ? body.find("from_owner") : nullptr;
  const bool from_owner = owner && owner->is_bool() && owner->as_bool();
  const std::string session = str_member(body, "session_id");
  const std::string text = str_member(body, "text");
  if (from_owner) {
    Json prompt = Json::object();
    prompt.set("session_id", session);
    prompt.set("prompt", text);
    return hook_prompt_route(engine, prompt, now, offset);
  }

  const std::string source = "message:" + str_member(body, "channel");
  Json entry = Json::object();
  entry.set("source", source);
  entry.set("chars", static_cast<std::int64_t>(text::char_count(text)));
  auto appended = append_log_entry(engine->log, "read-observed", entry, now);
  if (!appended) return error_reply(500, appended.error().text());
  auto stored = store_lineage(engine->lineage, text, LineageOrigin{LineageLabel::Untrusted, source},
                              engine->current_agent, session, now, appended->seq);
  if (!stored) return error_reply(500, stored.error().text());
  Json reply = Json::object();
  reply.set("ok", true);
  reply.set("mandate_en", nullptr);
  reply.set("mandate_ro", nullptr);
  reply.set("rejected", nullptr);
  return ApiReply{200, std::move(reply)};
}

}  // namespace korva
