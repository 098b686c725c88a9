#include "korvad/routes/hooks.hpp"

#include "core/action/lineage.hpp"
#include "core/action/text_scan.hpp"
#include "core/engine/after_call.hpp"
#include "core/engine/agent_messages.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/grants.hpp"
#include "core/foundation/ledger.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

std::string str_member(const Json& body, std::string_view name) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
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

ApiReply hook_pre_route(Engine& engine, std::string_view agent, Json body, std::int64_t now, std::int64_t offset) {
  const std::optional<ToolCall> call = read_hook_call(std::string(agent), std::move(body));
  if (!call) return hook_deny_reply(AgentMessageKind::InternalError, "BadInput");
  const Decision decision = engine_decide(engine, *call, now, offset);

  Json reply = Json::object();
  reply.set("outcome", outcome_name(decision.outcome));
  reply.set("ask_id", decision.ask_id ? Json(*decision.ask_id) : Json(nullptr));
  reply.set("reason", reason_debug_name(decision.reason));
  const bool silent = decision.message.kind == AgentMessageKind::None;
  reply.set("message_en", silent ? std::string() : agent_message(Language::English, decision.message));
  reply.set("message_ro", silent ? std::string() : agent_message(Language::Romanian, decision.message));
  return ApiReply{200, std::move(reply)};
}

ApiReply hook_post_route(Engine& engine, std::string_view agent_id, const Json& body, std::int64_t now,
                         const LineageSink& sink) {
  const CallReport report = read_hook_report(std::string(agent_id), body);
  if (auto done = engine_after_call(engine, report, now, sink); !done) return error_reply(500, done.error());
  Json ok = Json::object();
  ok.set("ok", true);
  return ApiReply{200, std::move(ok)};
}

// The person's words: a grant may come of them. The reply carries the two
// summaries, or nulls when nothing was granted.
ApiReply hook_prompt_route(Engine& engine, std::string_view agent, const Json& body, std::int64_t now,
                           std::int64_t offset, const LineageSink& sink) {
  auto granted =
      grant_from_prompt(engine, agent, str_member(body, "session_id"), str_member(body, "prompt"), now, offset, sink);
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
ApiReply hook_message_route(Engine& engine, std::string_view agent, const Json& body, std::int64_t now,
                            std::int64_t offset, const LineageSink& sink) {
  const Json* owner = body.is_object() ? body.find("from_owner") : nullptr;
  const bool from_owner = owner && owner->is_bool() && owner->as_bool();
  const std::string session = str_member(body, "session_id");
  const std::string text = str_member(body, "text");
  if (from_owner) {
    Json prompt = Json::object();
    prompt.set("session_id", session);
    prompt.set("prompt", text);
    return hook_prompt_route(engine, agent, prompt, now, offset, sink);
  }

  const std::string source = "message:" + str_member(body, "channel");
  Json entry = Json::object();
  entry.set("source", source);
  entry.set("chars", static_cast<std::int64_t>(text::char_count(text)));
  auto appended = append_log_entry(engine.log, "read-observed", entry, now);
  if (!appended) return error_reply(500, appended.error().text());
  auto stored = record_lineage(engine.lineage, sink, text, LineageOrigin{LineageLabel::Untrusted, source}, agent,
                               session, now, appended->seq);
  if (!stored) return error_reply(500, stored.error().text());
  Json reply = Json::object();
  reply.set("ok", true);
  reply.set("mandate_en", nullptr);
  reply.set("mandate_ro", nullptr);
  reply.set("rejected", nullptr);
  return ApiReply{200, std::move(reply)};
}

// The hook routes' rows in the route table.
ApiReply serve_hook_pre(RouteCall& call) {
  return hook_pre_route(call.engine(), call.agent, std::move(call.body), call.now, call.offset);
}
ApiReply serve_hook_prompt(RouteCall& call) {
  return hook_prompt_route(call.engine(), call.agent, call.body, call.now, call.offset, call.lineage);
}
ApiReply serve_hook_post(RouteCall& call) {
  return hook_post_route(call.engine(), call.agent, call.body, call.now, call.lineage);
}
ApiReply serve_hook_message(RouteCall& call) {
  return hook_message_route(call.engine(), call.agent, call.body, call.now, call.offset, call.lineage);
}

}  // namespace korva
