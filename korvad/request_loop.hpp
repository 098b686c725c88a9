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

#include "core/action/lineage_writer.hpp"
#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/housekeeping.hpp"
#include "korvad/http_server.hpp"
#include "korvad/ledger_writer.hpp"
#include "korvad/owner_reads.hpp"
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

// The HTTP side's hold on a finished request while the lineage writer still
// stores reads its caller reported: any request but a further report of a
// read waits until they are stored; a further report waits only while the
// writer's queue is over its bound. Blocks the calling thread; never the
// main thread's.
void hold_for_lineage(LineageWriter& writer, const IncomingRequest& request);

// What the HTTP side reads of a hook call before the main thread
// gets it: whether the body is UTF-8 and its JSON value. Other requests are
// left as they are.
void prepare_request(IncomingRequest& request);

// GET /health: {"status","version","pid","uptime_s","rules","killed"}.
// A stop the system asked for (SIGTERM, SIGINT): the handlers only set a
// flag, which the request loop looks at after every wait, so the service
// ends within one loop wait and does its clean-stop work on the main thread.
void install_stop_handlers();
bool stop_requested();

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

// The same, with the ledger's writer thread. Hook calls, alone or in a row,
// are judged without touching the ledger's files: their entries go to
// `writer`, which calls `reply` for them from its own thread once they are
// stored, and leaves unanswered each request whose entries it refused.
// Every other request is served only once the writer has stored all it was
// given, so that what it reads holds every entry an agent was answered
// about. After a refusal, the chain head goes back to the last stored entry
// before anything more is served. An owner read that can run long is
// handed to `owner_reads` when given, which replies to it from its own
// thread once it is read (owner_reads.hpp).
void serve_batch(std::span<const IncomingRequest* const> requests, ServiceContext& context,
                 const std::function<void(std::size_t, std::optional<WireReply>)>& reply, LedgerWriter& writer,
                 OwnerReads* owner_reads = nullptr);

// Runs until the HTTP server stops accepting connections.
void run_request_loop(HttpServer& server, ServiceContext& context, Housekeeping& housekeeping);

}  // namespace korva
