#include "korvad/routes/effect.hpp"

#include <utility>

#include "core/engine/effects.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

std::string str_member(const Json& body, std::string_view name) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// The handle when the body carries one. Null, another type and the empty
// text name nothing to undo: taking "" as a handle would clear the
// irreversible flag of an effect without giving any way to cancel it.
std::optional<std::string> handle_member(const Json& body) {
  const Json* v = body.is_object() ? body.find("handle") : nullptr;
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

ApiReply agent_mismatch(Engine& engine, const std::string& proven, const std::string& claimed, std::string_view path,
                        std::int64_t now) {
  Json entry = Json::object();
  entry.set("proven", proven);
  entry.set("claimed", claimed);
  entry.set("path", path);
  append_engine_log(engine, "agent-mismatch", entry, now);
  return error_reply(403, "agent_mismatch");
}

std::int64_t newest_seq(Engine& engine) {
  auto last = read_last_log_entries(engine.log, 1);
  if (!last || last->empty()) return 0;
  return last->back().seq;
}

}  // namespace

// An agent token may report only its own effects and never attach a
// handle: a handle planted by an agent would have the stop cancel whatever
// it names on the person's account. Either refusal is 403 agent_mismatch
// with an "agent-mismatch" entry, as the dispatcher writes one.
ApiReply hook_effect_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const EffectCaller caller{!call.non_owner, call.proven_agent};
  const std::string_view path = call.path;
  const std::int64_t now = call.now;
  const std::string effect_name = str_member(body, "effect");
  if (effect_name != "lasting" && effect_name != "irreversible") return error_reply(400, "bad_effect");
  const Effect effect = effect_name == "irreversible" ? Effect::Irreversible : Effect::Lasting;
  std::optional<std::string> handle = handle_member(body);
  const std::string agent = str_member(body, "agent");
  const std::string service = str_member(body, "service");

  if (caller.proven_agent && !caller.owner) {
    if (agent != engine_agent_id(*caller.proven_agent) || handle) {
      return agent_mismatch(engine, *caller.proven_agent, agent, path, now);
    }
  }

  LastingEffects& effects = engine.effects;
  if (handle) {
    for (auto it = effects.list.rbegin(); it != effects.list.rend(); ++it) {
      if (it->agent != agent || it->service != service || it->handle || it->state != EffectState::Pending) continue;
      it->handle = std::move(handle);
      it->irreversible = false;
      (void)save_effects(effects, engine.data_dir);
      Json reply = Json::object();
      reply.set("ok", true);
      reply.set("attached", true);
      return ApiReply{200, std::move(reply)};
    }
  }

  // The broker (connector token, neither owner nor agent) reports every
  // effect it saw succeed, with a handle when the service gave one. The
  // decision's allow step has already recorded the effect without a handle,
  // so a report without a handle adds nothing when that record is the
  // newest pending one of the agent and service: a second record would be
  // listed by the stop as one that cannot be cancelled.
  if (!handle && !caller.owner && !caller.proven_agent) {
    for (auto it = effects.list.rbegin(); it != effects.list.rend(); ++it) {
      if (it->agent != agent || it->service != service || it->state != EffectState::Pending) continue;
      if (it->handle) break;
      Json reply = Json::object();
      reply.set("ok", true);
      reply.set("attached", false);
      return ApiReply{200, std::move(reply)};
    }
  }

  const std::optional<std::string> id =
      add_lasting_effect(effects, agent, service, effect, std::move(handle), newest_seq(engine), now);
  if (id) (void)append_effect_journal(effects, effects.list.back(), engine.data_dir);
  Json reply = Json::object();
  reply.set("ok", true);
  reply.set("id", id ? Json(*id) : Json(nullptr));
  return ApiReply{200, std::move(reply)};
}

}  // namespace korva
