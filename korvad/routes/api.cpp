#include "korvad/routes/api.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/engine/agent_messages.hpp"
#include "korvad/routes/asks.hpp"
#include "korvad/routes/control.hpp"
#include "korvad/routes/effect.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/hooks.hpp"
#include "korvad/routes/learn.hpp"
#include "korvad/routes/passes.hpp"
#include "korvad/routes/reload.hpp"
#include "korvad/routes/rules.hpp"
#include "korvad/routes/views.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {
namespace {

// What every route of one request sees: the same clock reading throughout.
struct ApiRequest {
  std::string_view path;
  std::string_view query;
  // The request's own parsed body: routes read it, and the pre-hook takes
  // the tool's input out of it.
  Json& body;
  std::int64_t now = 0;
  std::int64_t offset = 0;
  bool non_owner = false;
  const std::optional<std::string>* proven_agent = nullptr;
  // The agent the call speaks for, as its body claims it.
  std::string_view agent;
  // Where what the call says the agent read is recorded.
  LineageSink lineage;
};

// Each row's handler. The table has answered for a missing engine before
// any of these runs, so every handler but the reload's finds one loaded.
ApiReply serve_hook_pre(ServiceContext& context, const ApiRequest& request) {
  return hook_pre_route(*context.engine, request.agent, std::move(request.body), request.now, request.offset);
}
ApiReply serve_hook_prompt(ServiceContext& context, const ApiRequest& request) {
  return hook_prompt_route(*context.engine, request.agent, request.body, request.now, request.offset,
                           request.lineage);
}
ApiReply serve_hook_effect(ServiceContext& context, const ApiRequest& request) {
  return hook_effect_route(*context.engine, request.body, EffectCaller{!request.non_owner, *request.proven_agent},
                           request.path, request.now);
}
ApiReply serve_hook_post(ServiceContext& context, const ApiRequest& request) {
  return hook_post_route(*context.engine, request.agent, request.body, request.now, request.lineage);
}
ApiReply serve_hook_message(ServiceContext& context, const ApiRequest& request) {
  return hook_message_route(*context.engine, request.agent, request.body, request.now, request.offset,
                            request.lineage);
}
ApiReply serve_asks_answer(ServiceContext& context, const ApiRequest& request) {
  return asks_answer_route(*context.engine, request.body, request.now);
}
ApiReply serve_asks_wait(ServiceContext& context, const ApiRequest& request) {
  return asks_wait_route(*context.engine, request.body);
}
ApiReply serve_asks_poll(ServiceContext& context, const ApiRequest& request) {
  return asks_poll_route(*context.engine, request.query, request.now);
}
ApiReply serve_asks_list(ServiceContext& context, const ApiRequest& request) {
  return asks_list_route(*context.engine, request.now);
}
ApiReply serve_rules_simple(ServiceContext& context, const ApiRequest& request) {
  return rules_simple_route(*context.engine, request.body, request.now);
}
ApiReply serve_rules_yaml(ServiceContext& context, const ApiRequest& request) {
  return rules_yaml_route(*context.engine, request.body, request.now);
}
ApiReply serve_rules_save(ServiceContext& context, const ApiRequest& request) {
  return rules_save_route(*context.engine, request.body, request.now);
}
ApiReply serve_demo(ServiceContext& context, const ApiRequest& request) {
  return demo_route(*context.engine, request.now);
}
ApiReply serve_answers_undo(ServiceContext& context, const ApiRequest& request) {
  return answers_undo_route(*context.engine, request.body, request.now);
}
ApiReply serve_answers_remove(ServiceContext& context, const ApiRequest& request) {
  return answers_remove_route(*context.engine, request.body, request.now);
}
ApiReply serve_spaces_save(ServiceContext& context, const ApiRequest& request) {
  return spaces_save_route(*context.engine, request.body, request.now);
}
ApiReply serve_promote(ServiceContext& context, const ApiRequest& request) {
  return promote_route(*context.engine, request.body, request.now);
}
ApiReply serve_answers(ServiceContext& context, const ApiRequest& request) {
  return answers_route(*context.engine, request.now);
}
ApiReply serve_spaces(ServiceContext& context, const ApiRequest&) { return spaces_route(*context.engine); }
ApiReply serve_promote_diff(ServiceContext& context, const ApiRequest& request) {
  return promote_diff_route(*context.engine, request.query);
}
ApiReply serve_learn_start(ServiceContext& context, const ApiRequest& request) {
  return learn_start_route(*context.engine, request.body, request.now);
}
ApiReply serve_learn_propose(ServiceContext& context, const ApiRequest& request) {
  return learn_propose_route(*context.engine, request.body, request.now);
}
ApiReply serve_learn_accept(ServiceContext& context, const ApiRequest& request) {
  return learn_accept_route(*context.engine, request.body, request.now);
}
ApiReply serve_learn_dismiss(ServiceContext& context, const ApiRequest& request) {
  return learn_dismiss_route(*context.engine, request.body, request.now);
}
ApiReply serve_learn(ServiceContext& context, const ApiRequest& request) {
  return learn_list_route(*context.engine, request.now);
}
ApiReply serve_pause(ServiceContext& context, const ApiRequest& request) {
  return pause_route(*context.engine, request.body, request.now);
}
ApiReply serve_korva_pause(ServiceContext& context, const ApiRequest& request) {
  return korva_pause_route(*context.engine, request.body, request.now);
}
ApiReply serve_korva_resume(ServiceContext& context, const ApiRequest& request) {
  return korva_resume_route(*context.engine, request.now);
}
ApiReply serve_pause_end(ServiceContext& context, const ApiRequest& request) {
  return pause_end_route(*context.engine, request.now);
}
ApiReply serve_resume(ServiceContext& context, const ApiRequest& request) {
  return resume_route(*context.engine, request.now);
}
ApiReply serve_kill(ServiceContext& context, const ApiRequest& request) {
  return kill_route(*context.engine, context.data_dir, request.now);
}
ApiReply serve_reload(ServiceContext& context, const ApiRequest&) { return reload_route(context); }
ApiReply serve_pass_create(ServiceContext& context, const ApiRequest& request) {
  return pass_create_route(*context.engine, request.body, request.now, request.offset);
}
ApiReply serve_pass_revoke(ServiceContext& context, const ApiRequest& request) {
  return pass_revoke_route(*context.engine, request.body, request.now);
}
ApiReply serve_dial(ServiceContext& context, const ApiRequest& request) {
  return dial_route(*context.engine, request.body, request.now);
}
ApiReply serve_pass_list(ServiceContext& context, const ApiRequest& request) {
  return pass_list_route(*context.engine, request.now, request.offset);
}
ApiReply serve_overview(ServiceContext& context, const ApiRequest& request) {
  return overview_route(*context.engine, request.now, request.offset);
}
ApiReply serve_activity(ServiceContext& context, const ApiRequest& request) {
  return activity_route(*context.engine, request.query);
}
ApiReply serve_rules_status(ServiceContext& context, const ApiRequest& request) {
  return rules_status_route(*context.engine, request.now, request.offset);
}

using RouteHandler = ApiReply (*)(ServiceContext&, const ApiRequest&);

// The handlers in the table's order, so a route's name is its index.
constexpr std::array<RouteHandler, kApiRouteCount> kHandlers = {
#define KORVA_ROUTE_HANDLER(method, path, caller, no_engine, name, handler, page) &handler,
    KORVA_API_ROUTES(KORVA_ROUTE_HANDLER)
#undef KORVA_ROUTE_HANDLER
};

// The table's answer to a call that needs an engine while none is loaded.
ApiReply reply_without_engine(NoEngine no_engine) {
  switch (no_engine) {
    case NoEngine::deny_hook:
      return rules_not_verified_deny();
    case NoEngine::poll_denied:
      return asks_poll_without_engine();
    case NoEngine::offline_overview:
      return overview_without_engine();
    case NoEngine::refuse:
    case NoEngine::runs:
      break;
  }
  return error_reply(503, "rules_not_verified");
}

ApiReply serve_route(const ApiRouteEntry& entry, ServiceContext& context, const ApiRequest& request) {
  if (!context.engine && entry.no_engine != NoEngine::runs) return reply_without_engine(entry.no_engine);
  return kHandlers[static_cast<std::size_t>(entry.route)](context, request);
}

}  // namespace

ApiReply rules_not_verified_deny() { return hook_deny_reply(AgentMessageKind::RulesNotVerified, "RulesNotVerified"); }

ApiReply handle_api(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent,
                    std::uint64_t caller_key, Json* prepared_body) {
  const SplitTarget split = split_target(target);
  Json body_value = prepared_body ? std::move(*prepared_body) : request_body_value(body);
  const std::string agent = claimed_agent(body_value);
  const ApiRequest request{split.path,
                           split.query,
                           body_value,
                           unix_now(),
                           tz_offset_now(),
                           non_owner,
                           &proven_agent,
                           agent,
                           LineageSink{context.lineage_writer.get(), caller_key}};

  if (Engine* engine = context.engine.get()) {
    // An agent's own token proves who it is; a hook call that claims to be
    // another agent would get that agent's rules, so it is refused and
    // recorded. The owner and connector tokens may speak for any agent.
    if (split.path.starts_with("/v1/hook/") && proven_agent) {
      if (engine_agent_id(*proven_agent) != agent) {
        Json entry = Json::object();
        entry.set("proven", *proven_agent);
        entry.set("claimed", agent);
        entry.set("path", split.path);
        append_engine_log(*engine, "agent-mismatch", entry, request.now);
        return error_reply(403, "agent_mismatch");
      }
    }
  }

  if (auto entry = find_api_route(method, split.path); entry && !(entry->owner_only && non_owner)) {
    return serve_route(*entry, context, request);
  }
  return is_owner_path(split.path) ? error_reply(403, "owner_only") : error_reply(404, "not_found");
}

}  // namespace korva
