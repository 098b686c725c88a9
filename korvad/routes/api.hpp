#pragma once
// The API dispatcher: every request the request loop does not answer itself.

#include <optional>
#include <string>
#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// Serves one request. `non_owner` is true for connector and agent callers;
// `target` is the request target as received, query included;
// `proven_agent` is the registry id of the agent whose token came with the
// request. While an engine is loaded it records the agent the call claims
// to speak for, and refuses a hook call whose agent token belongs to another
// agent (403 agent_mismatch, with an "agent-mismatch" ledger entry). Routes
// the caller may not use answer 403 owner_only on the owner's paths and 404
// not_found elsewhere. While no engine is loaded a route the caller may use
// gives its row's answer for that (route_list.hpp) without its handler
// running. What the hook routes learn an agent read goes to the
// service's lineage writer, when it has one, under `caller_key`
// (lineage_caller_key of the request's token). `prepared_body`, when given,
// is the body's value already read (request_body_value), taken over here.
ApiReply handle_api(ServiceContext& context, bool non_owner, std::string_view method, std::string_view target,
                    std::string_view body, const std::optional<std::string>& proven_agent,
                    std::uint64_t caller_key = 0, Json* prepared_body = nullptr);

// The pre-hook's answer while no engine is loaded: a deny with the reason
// "RulesNotVerified" and the agent's texts saying why.
ApiReply rules_not_verified_deny();

}  // namespace korva
