#include "korvad/routes/api.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/engine/agent_messages.hpp"
#include "korvad/routes/asks.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/hooks.hpp"
#include "korvad/routes/phone.hpp"
#include "korvad/routes/route_call.hpp"
#include "korvad/routes/views.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {
namespace {

// The handlers in the table's order, so a route's name is its index.
constexpr std::array<RouteHandler, kApiRouteCount> kHandlers = {
#define KORVA_ROUTE_HANDLER(method, path, query, caller, no_engine, name, handler, page) &handler,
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

ApiReply serve_route(const ApiRouteEntry& entry, RouteCall& call) {
  if (!call.context.engine && entry.no_engine != NoEngine::runs) return reply_without_engine(entry.no_engine);
  return kHandlers[static_cast<std::size_t>(entry.route)](call);
}

}  // namespace

ApiReply rules_not_verified_deny() { return hook_deny_reply(AgentMessageKind::RulesNotVerified, "RulesNotVerified"); }

ApiReply handle_api(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent,
                    std::uint64_t caller_key, Json* prepared_body) {
  return serve_call(context, non_owner, method, target, body, proven_agent,
                    CallSetting{unix_now(), tz_offset_now(), kPairWait, caller_key}, prepared_body);
}

ApiReply serve_call(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent, const CallSetting& setting,
                    Json* prepared_body) {
  const SplitTarget split = split_target(target);
  Json body_value = prepared_body ? std::move(*prepared_body) : request_body_value(body);
  const std::string agent = claimed_agent(body_value);
  RouteCall call{.context = context,
                 .method = method,
                 .target = target,
                 .path = split.path,
                 .query = split.query,
                 .body_text = body,
                 .body = body_value,
                 .now = setting.now,
                 .offset = setting.offset,
                 .non_owner = non_owner,
                 .proven_agent = proven_agent,
                 .agent = agent,
                 .lineage = LineageSink{context.lineage_writer.get(), setting.caller_key},
                 .params = {},
                 .pair_wait = setting.pair_wait};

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
        append_engine_log(*engine, "agent-mismatch", entry, call.now);
        return error_reply(403, "agent_mismatch");
      }
    }
  }

  if (auto entry = find_route_for(method, target, !non_owner, call.params)) return serve_route(*entry, call);
  return is_owner_target(target) ? error_reply(403, "owner_only") : error_reply(404, "not_found");
}

}  // namespace korva
