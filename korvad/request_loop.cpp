#include "korvad/request_loop.hpp"

#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/routes/owner_table.hpp"

namespace korva {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The busy answer goes out as written here, without a content type.
WireReply busy_reply() { return WireReply{503, R"({"error":"busy"})", false}; }

}  // namespace

std::optional<Caller> caller_from_token(std::string_view token, const ServiceTokens& tokens,
                                        const std::filesystem::path& data_dir) {
  if (constant_time_eq(token, tokens.owner)) return Caller{CallerKind::Owner, {}};
  if (constant_time_eq(token, tokens.connector)) return Caller{CallerKind::Connector, {}};
  const std::string_view trimmed = trim_white_space(token);
  if (trimmed.empty()) return std::nullopt;
  const std::string digest = sha256_hex(trimmed);
  const std::vector<Rec> agents = load_agent_registry(data_dir);
  // Every entry is compared, so the time taken does not show which one
  // matched or how much of a digest did.
  const Rec* match = nullptr;
  for (const Rec& rec : agents) {
    if (rec.token_sha256.size() != digest.size()) continue;
    const bool equal = constant_time_eq(rec.token_sha256, digest);
    if (equal && match == nullptr) match = &rec;
  }
  if (match == nullptr) return std::nullopt;
  return Caller{CallerKind::Agent, match->id};
}

std::string_view token_header(const IncomingRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "x-korva-token")) return value;
  }
  return {};
}

Json health_reply(const ServiceContext& context, std::chrono::steady_clock::time_point now) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - context.start_instant).count();
  Json body = Json::object();
  body.set("status", "ok");
  body.set("version", kServiceVersion);
  body.set("pid", context.pid);
  body.set("uptime_s", static_cast<std::uint64_t>(uptime > 0 ? uptime : 0));
  // Without a loaded engine the rules count as not verified and nothing is
  // stopped.
  const Engine* engine = context.engine.get();
  body.set("rules", engine != nullptr ? "verified" : "not_verified");
  body.set("killed", engine != nullptr && engine->rules.settings.kill_switch);
  // A damaged ledger or asks store is named here, so the person learns why
  // everything is denied without reading the service's log.
  if (engine == nullptr && context.damaged_store) {
    Json damaged = Json::object();
    damaged.set("file", context.damaged_store->file);
    damaged.set("fault", context.damaged_store->fault);
    body.set("damaged", std::move(damaged));
  }
  return body;
}

WireReply serve_request(const IncomingRequest& request, ServiceContext& context,
                        std::chrono::steady_clock::time_point now) {
  const std::optional<Caller> caller = caller_from_token(token_header(request), context.tokens, context.data_dir);
  if (!caller) return wire_reply(error_reply(401, "unauthorized"));

  if (request.method == "GET" && request.target == "/health") {
    return wire_reply(ApiReply{200, health_reply(context, now)});
  }

  if (request.body_state == BodyState::Busy) return busy_reply();
  if (request.body_state == BodyState::Failed || !is_valid_utf8(request.body)) {
    return wire_reply(error_reply(400, "bad_body"));
  }

  if (caller->kind == CallerKind::Owner) {
    if (auto reply = serve_owner_routes(context, request.method, request.target, request.body)) {
      return wire_reply(*reply);
    }
  } else if (request.target == "/v1/agents") {
    return wire_reply(error_reply(403, "owner_only"));
  }

  std::optional<std::string> proven_agent;
  if (caller->kind == CallerKind::Agent) proven_agent = caller->agent_id;
  return wire_reply(handle_api(context, caller->kind != CallerKind::Owner, request.method, request.target, request.body,
                               proven_agent));
}

bool joins_ledger_group(const IncomingRequest& request) {
  return request.method == "POST" && request.target.starts_with("/v1/hook/");
}

namespace {

// Hook calls in a row, served inside one group commit of the engine's
// ledger.
void serve_group(std::span<const IncomingRequest* const> requests, std::size_t first, ServiceContext& context,
                 Engine& engine, const std::function<void(std::size_t, std::optional<WireReply>)>& reply) {
  struct Served {
    WireReply reply;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Served> served;
  served.reserve(requests.size());
  {
    LogGroup group(engine.log);
    for (const IncomingRequest* request : requests) {
      const std::uint64_t from = group.appended();
      WireReply answer = serve_request(*request, context, std::chrono::steady_clock::now());
      served.push_back(Served{std::move(answer), from, group.appended()});
    }
    auto committed = group.commit();
    std::size_t unanswered = 0;
    for (std::size_t i = 0; i < served.size(); ++i) {
      if (group.kept(served[i].from, served[i].to)) {
        reply(first + i, std::move(served[i].reply));
      } else {
        ++unanswered;
        reply(first + i, std::nullopt);
      }
    }
    if (!committed || unanswered > 0) {
      std::string line = "ledger group commit failed";
      if (!committed) line += ": " + committed.error().text();
      line += "; " + std::to_string(unanswered) + " requests left unanswered";
      append_log_line(context.data_dir, line);
    }
  }
}

}  // namespace

void serve_batch(std::span<const IncomingRequest* const> requests, ServiceContext& context,
                 const std::function<void(std::size_t, std::optional<WireReply>)>& reply) {
  std::size_t i = 0;
  while (i < requests.size()) {
    std::size_t end = i;
    Engine* engine = context.engine.get();
    while (engine != nullptr && end < requests.size() && joins_ledger_group(*requests[end])) ++end;
    if (end - i >= 2) {
      serve_group(requests.subspan(i, end - i), i, context, *engine, reply);
      i = end;
      continue;
    }
    // Alone, a request pays one sync per entry as it always did, and a
    // failed append gets the answer its route gives for one.
    reply(i, serve_request(*requests[i], context, std::chrono::steady_clock::now()));
    ++i;
  }
}

void run_request_loop(HttpServer& server, ServiceContext& context, Housekeeping& housekeeping) {
  for (;;) {
    HttpServer::Next next = server.wait_next(kLoopWait);
    if (next.ended) return;
    housekeeping.run_due_steps(context);
    if (!next.request) continue;
    // Whatever else arrived meanwhile is served with it, so that decisions
    // made together are written together.
    std::vector<PendingRequest> batch;
    batch.push_back(std::move(*next.request));
    for (PendingRequest& more : server.take_waiting()) batch.push_back(std::move(more));
    std::vector<const IncomingRequest*> requests;
    requests.reserve(batch.size());
    for (const PendingRequest& pending : batch) requests.push_back(&pending.request());
    serve_batch(requests, context, [&](std::size_t index, std::optional<WireReply> reply) {
      if (reply) {
        batch[index].respond(std::move(*reply));
      } else {
        // Dropped here: the library answers it with its default.
        PendingRequest dropped = std::move(batch[index]);
      }
    });
  }
}

}  // namespace korva
