#include "korvad/routes/api.hpp"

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

ApiReply serve_route(ApiRoute route, ServiceContext& context, const ApiRequest& request) {
  switch (route) {
    case ApiRoute::Reload:
      return reload_route(context);
    case ApiRoute::HookPre:
      return hook_pre_route(context.engine.get(), request.agent, std::move(request.body), request.now, request.offset);
    case ApiRoute::HookPost:
      return hook_post_route(context.engine.get(), request.agent, request.body, request.now, request.lineage);
    case ApiRoute::HookPrompt:
      return hook_prompt_route(context.engine.get(), request.agent, request.body, request.now, request.offset,
                               request.lineage);
    case ApiRoute::HookMessage:
      return hook_message_route(context.engine.get(), request.agent, request.body, request.now, request.offset,
                                request.lineage);
    case ApiRoute::AsksAnswer:
      return asks_answer_route(context.engine.get(), request.body, request.now);
    case ApiRoute::AsksWait:
      return asks_wait_route(context.engine.get(), request.body);
    case ApiRoute::AsksPoll:
      return asks_poll_route(context.engine.get(), request.query, request.now);
    case ApiRoute::AsksList:
      return asks_list_route(context.engine.get(), request.now);
    case ApiRoute::RulesSave:
      return rules_save_route(context.engine.get(), request.body, request.now);
    case ApiRoute::RulesYaml:
      return rules_yaml_route(context.engine.get(), request.body, request.now);
    case ApiRoute::RulesSimple:
      return rules_simple_route(context.engine.get(), request.body, request.now);
    case ApiRoute::Demo:
      return demo_route(context.engine.get(), request.now);
    case ApiRoute::AnswersUndo:
      return answers_undo_route(context.engine.get(), request.body, request.now);
    case ApiRoute::AnswersRemove:
      return answers_remove_route(context.engine.get(), request.body, request.now);
    case ApiRoute::Answers:
      return answers_route(context.engine.get(), request.now);
    case ApiRoute::Spaces:
      return spaces_route(context.engine.get());
    case ApiRoute::SpacesSave:
      return spaces_save_route(context.engine.get(), request.body, request.now);
    case ApiRoute::Promote:
      return promote_route(context.engine.get(), request.body, request.now);
    case ApiRoute::PromoteDiff:
      return promote_diff_route(context.engine.get(), request.query);
    case ApiRoute::Overview:
      return overview_route(context.engine.get(), request.now, request.offset);
    case ApiRoute::Activity:
      return activity_route(context.engine.get(), request.query);
    case ApiRoute::RulesStatus:
      return rules_status_route(context.engine.get(), request.now, request.offset);
    case ApiRoute::PassCreate:
      return pass_create_route(context.engine.get(), request.body, request.now, request.offset);
    case ApiRoute::PassRevoke:
      return pass_revoke_route(context.engine.get(), request.body, request.now);
    case ApiRoute::Dial:
      return dial_route(context.engine.get(), request.body, request.now);
    case ApiRoute::PassList:
      return pass_list_route(context.engine.get(), request.now, request.offset);
    case ApiRoute::LearnStart:
      return learn_start_route(context.engine.get(), request.body, request.now);
    case ApiRoute::LearnPropose:
      return learn_propose_route(context.engine.get(), request.body, request.now);
    case ApiRoute::LearnAccept:
      return learn_accept_route(context.engine.get(), request.body, request.now);
    case ApiRoute::LearnDismiss:
      return learn_dismiss_route(context.engine.get(), request.body, request.now);
    case ApiRoute::Learn:
      return learn_list_route(context.engine.get(), request.now);
    case ApiRoute::HookEffect:
      return hook_effect_route(context.engine.get(), request.body,
                               EffectCaller{!request.non_owner, *request.proven_agent}, request.path, request.now);
    case ApiRoute::Pause:
      return pause_route(context.engine.get(), request.body, request.now);
    case ApiRoute::KorvaPause:
      return korva_pause_route(context.engine.get(), request.body, request.now);
    case ApiRoute::KorvaResume:
      return korva_resume_route(context.engine.get(), request.now);
    case ApiRoute::PauseEnd:
      return pause_end_route(context.engine.get(), request.now);
    case ApiRoute::Kill:
      return kill_route(context.engine.get(), context.data_dir, request.now);
    case ApiRoute::Resume:
      return resume_route(context.engine.get(), request.now);
    default:
      break;
  }
  if (!context.engine) return error_reply(503, "rules_not_verified");
  // The route exists but its handler has not been built into this service
  // yet; saying so is better than pretending the rules failed.
  return error_reply(501, "not_implemented");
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
    return serve_route(entry->route, context, request);
  }
  return is_owner_path(split.path) ? error_reply(403, "owner_only") : error_reply(404, "not_found");
}

}  // namespace korva
