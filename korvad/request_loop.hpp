#pragma once
// The request loop: the main thread takes one finished request at a time,
// runs the housekeeping that is due, finds out who is calling, answers
// /health itself and hands everything else to the routes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/housekeeping.hpp"
#include "korvad/http_server.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// How long one pass of the loop waits for a request before it runs the
// housekeeping anyway.
inline constexpr std::chrono::milliseconds kLoopWait{250};

enum class CallerKind { Owner, Connector, Agent };

struct Caller {
  CallerKind kind = CallerKind::Owner;
  std::string agent_id;  // the registry id, for agent callers only
};

// Who presents this token: the owner token, else the connector token (both
// compared byte for byte as received, in constant time), else an agent whose
// registered digest equals the SHA-256 of the token trimmed of white space
// (agents.json read afresh; every entry is compared, the first equal one
// wins). None when the token is none of these.
std::optional<Caller> caller_from_token(std::string_view token, const ServiceTokens& tokens,
                                        const std::filesystem::path& data_dir);

// The value of the first header named x-korva-token (any letter case), or
// the empty text.
std::string_view token_header(const IncomingRequest& request);

// GET /health: {"status","version","pid","uptime_s","rules","killed"}.
Json health_reply(const ServiceContext& context, std::chrono::steady_clock::time_point now);

// Serves one request from start to finish and gives the reply to send.
WireReply serve_request(const IncomingRequest& request, ServiceContext& context,
                        std::chrono::steady_clock::time_point now);

// Whether a request may share one ledger commit with others: the hook
// calls, by which agents report what they are about to do.
bool joins_ledger_group(const IncomingRequest& request);

// Serves requests that were waiting together, in order, and hands each one
// its reply through `reply` (none: the service leaves it unanswered).
//
// Two or more hook calls in a row share one ledger transaction and one
// sync: their replies are handed over only after that commit, and a
// request whose entries the commit lost gets none, since the ledger would
// not hold what it was told. Any other request, and a hook call on its
// own, is served as always, its entries each committed before it is
// answered.
void serve_batch(std::span<const IncomingRequest* const> requests, ServiceContext& context,
                 const std::function<void(std::size_t, std::optional<WireReply>)>& reply);

// Runs until the HTTP server stops accepting connections.
void run_request_loop(HttpServer& server, ServiceContext& context, Housekeeping& housekeeping);

}  // namespace korva
