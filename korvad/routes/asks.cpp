#include "korvad/routes/asks.hpp"

#include <optional>
#include <string>

#include "core/engine/agent_messages.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_answer.hpp"
#include "core/foundation/log_file.hpp"
#include "core/policy/rule_set_body.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

// Only the JSON value true is a yes: a client that sends "true" as text, or
// 1, has not clearly said yes, and a yes lets the action run.
bool true_member(const Json& body, std::string_view name) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

ApiReply ok_reply() {
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

ApiReply poll_reply(std::string_view state, AgentMessageKind kind) {
  const AgentMessage message = AgentMessage::plain(kind);
  Json body = Json::object();
  body.set("state", state);
  body.set("message_en", agent_message(Language::English, message));
  body.set("message_ro", agent_message(Language::Romanian, message));
  return ApiReply{200, std::move(body)};
}

ApiReply poll_reply_for(AskStatus status) {
  switch (status) {
    case AskStatus::Waiting:
    case AskStatus::Held:
    case AskStatus::ParkedForBrief: return poll_reply("waiting", AgentMessageKind::None);
    case AskStatus::Approved: return poll_reply("approved", AgentMessageKind::None);
    case AskStatus::DeniedByUser: return poll_reply("denied", AgentMessageKind::PersonSaidNo);
    case AskStatus::Killed: return poll_reply("denied", AgentMessageKind::KillSwitch);
    case AskStatus::TimedOut:
    case AskStatus::RefusedFlood:
    case AskStatus::Superseded: return poll_reply("denied", AgentMessageKind::NoAnswerInTime);
  }
  return poll_reply("denied", AgentMessageKind::InternalError);
}

}  // namespace

std::optional<ApiReply> answer_storage_failure_reply(const std::optional<std::filesystem::path>& data_dir,
                                                     const std::string& error) {
  constexpr std::string_view kDbPrefix = "Db(SqliteFailure { code: ";
  if (!error.starts_with(kDbPrefix)) return std::nullopt;
  if (data_dir) append_log_line(*data_dir, "an answer could not be stored: " + error);
  const bool full = error.substr(kDbPrefix.size()).starts_with("13,");
  Json body = Json::object();
  body.set("error", full ? "disk_full" : "storage_failed");
  body.set("message", full ? "The disk is full, so the answer was not saved. Free some space, then answer again."
                           : "The answer could not be saved. Answer again; if it keeps failing, see korvad.log.");
  return ApiReply{static_cast<std::uint16_t>(full ? 507 : 500), std::move(body)};
}

ApiReply asks_answer_route(Engine& engine, const Json& body, std::int64_t now) {
  const bool yes = true_member(body, "yes");
  const bool always = true_member(body, "always");
  const std::string_view id = json_str_ref(body, "id");
  const std::string_view channel = json_str_ref(body, "channel");
  if (auto answered = engine_answer(engine, id, yes, always, now, channel); !answered) {
    if (auto failed = answer_storage_failure_reply(engine.data_dir, answered.error())) return *failed;
    return error_reply(409, answered.error());
  }
  return ok_reply();
}

ApiReply asks_wait_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const Json* given = body.is_object() ? body.find("wait") : nullptr;
  auto choice = wait_choice_from_value(given != nullptr ? *given : Json());
  if (!choice) return error_reply(400, "bad_wait");
  if (auto changed = change_ask_wait(engine, json_str_ref(body, "id"), *choice); !changed) {
    return error_reply(409, changed.error());
  }
  return ok_reply();
}

ApiReply asks_poll_without_engine() { return poll_reply("denied", AgentMessageKind::RulesNotVerified); }

ApiReply asks_poll_route(Engine& engine, std::string_view query, std::int64_t now) {
  const std::string_view id = query_param(query, "id");
  // The poll is how an agent learns that its ask ran out of time, so the
  // time-outs are brought up to date first. A sweep that fails to save
  // leaves the ask as stored, which the next poll sweeps again.
  (void)update_ask_timeouts(engine.asks, now);
  const Ask* ask = find_ask(engine.asks, id);
  if (ask == nullptr) return poll_reply("denied", AgentMessageKind::InternalError);
  return poll_reply_for(ask->status);
}

ApiReply serve_asks_answer(RouteCall& call) { return asks_answer_route(call.engine(), call.body, call.now); }

ApiReply serve_asks_poll(RouteCall& call) { return asks_poll_route(call.engine(), call.query, call.now); }

}  // namespace korva
