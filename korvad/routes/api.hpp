#pragma once
// The API dispatcher: every request the request loop does not answer itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// Serves one request: the first row of the route table
// (core/model/route_table.hpp) that takes its method and target and that
// the caller may call. `non_owner` is true for connector and agent callers;
// `target` is the request target as received, query included;
// `proven_agent` is the registry id of the agent whose token came with the
// request. While an engine is loaded it records the agent the call claims
// to speak for, and refuses a hook call whose agent token belongs to another
// agent (403 agent_mismatch, with an "agent-mismatch" ledger entry). Routes
// the caller may not use answer 403 owner_only on the owner's paths and 404
// not_found elsewhere. While no engine is loaded a route the caller may use
// gives its row's answer for that without its handler running. What the hook routes learn an agent read goes to the
// service's lineage writer, when it has one, under `caller_key`
// (lineage_caller_key of the request's token). `prepared_body`, when given,
// is the body's value already read (request_body_value), taken over here.
ApiReply handle_api(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent,
                    std::uint64_t caller_key = 0, Json* prepared_body = nullptr);

// What a call is served with beside the request itself: the clock reading
// (Unix seconds and the local offset from UTC), how long a phone pairing
// waits for its link, and the lineage key of the caller's token.
struct CallSetting {
  std::int64_t now = 0;
  std::int64_t offset = 0;
  std::chrono::milliseconds pair_wait{0};
  std::uint64_t caller_key = 0;
};

// handle_api with the setting given rather than read from the clock: what
// handle_api does, and how a test serves one route at a time of its own.
ApiReply serve_call(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent, const CallSetting& setting,
                    Json* prepared_body = nullptr);

// The pre-hook's answer while no engine is loaded: a deny with the reason
// "RulesNotVerified" and the agent's texts saying why.
ApiReply rules_not_verified_deny();

}  // namespace korva
