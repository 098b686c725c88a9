#include "korvad/request_loop.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <memory>
#include <vector>

#include "core/foundation/ascii_text.hpp"
#include "core/action/agent_registry.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/settings_check.hpp"

namespace korva {
namespace {

// The busy answer goes out as written here, without a content type.
WireReply busy_reply() { return WireReply{503, R"({"error":"busy"})", false}; }

// Routes read their members from the body, and a member that is not there
// takes its default: a body cut short or garbled would read as {} and do
// what {} does (an open-ended pause, a cleared setting). So a call that may
// change something and sends a body must send one that reads as JSON with
// members to read. A truly empty body keeps its meaning of "no members";
// the pre-hook keeps its own deny for a body it cannot read.
bool body_unreadable(const IncomingRequest& request) {
  if (request.method == "GET" || request.method == "HEAD" || request.body.empty()) return false;
  const std::string_view path = split_target(request.target).path;
  if (path == "/v1/hook/pre") return false;
  // Hook bodies were read on the connection's thread already.
  if (request.body_value) return !(request.body_value->is_object() || request.body_value->is_array());
  auto parsed = parse_json(request.body);
  return !parsed || !(parsed->is_object() || parsed->is_array());
}

std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void on_stop_signal(int) { g_stop_requested.store(true); }

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return g_stop_requested.load(); }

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

void hold_for_lineage(LineageWriter& writer, const IncomingRequest& request) {
  if (!writer.busy()) return;
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "POST" && path == "/v1/hook/post") {
    writer.wait_for_room();
    return;
  }
  writer.wait_for_key(lineage_caller_key(token_header(request)));
}

void prepare_request(IncomingRequest& request) {
  if (request.method != "POST" || !request.target.starts_with("/v1/hook/")) return;
  if (request.body_state != BodyState::Complete) return;
  const bool utf8 = is_valid_utf8(request.body);
  request.body_is_utf8 = utf8;
  if (utf8) request.body_value = std::make_shared<Json>(request_body_value(request.body));
}

Json health_reply(const ServiceContext& context, std::chrono::steady_clock::time_point now) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - context.start_instant).count();
  Json body = Json::object();
  // The service answers, but what it decides is not being recorded.
  body.set("status", context.ledger_trouble ? "ledger_failing" : "ok");
  if (context.ledger_trouble) {
    Json trouble = Json::object();
    trouble.set("since", context.ledger_trouble->since);
    trouble.set("error", context.ledger_trouble->error);
    body.set("ledger_failing", std::move(trouble));
  }
  body.set("version", std::string(build_version()));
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
  // Every other store that does not read, named with its reason, whether or
  // not the engine runs.
  Json damage = Json::array();
  const auto add = [&damage](std::string_view file, std::string_view fault) {
    Json item = Json::object();
    item.set("file", file);
    item.set("fault", fault);
    damage.push_back(std::move(item));
  };
  for (const StoreFault& fault : context.settings_damage) add(fault.file, fault.fault);
  // Files a guarded read refused while the service ran, each named once.
  for (const FileDamage& noted : noted_file_damage()) {
    if (!names_file(context.settings_damage, noted.file)) add(noted.file, noted.reason);
  }
  if (context.background.broker && context.background.broker->state &&
      !names_file(context.settings_damage, "vault.json")) {
    BrokerVault& vault = context.background.broker->state->vault;
    std::lock_guard lock(vault.mutex);
    if (auto broken = vault.vault ? vault.vault->broken() : std::nullopt) add("vault.json", *broken);
  }
  if (!damage.as_array().empty()) body.set("damage", std::move(damage));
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
  const bool utf8 = request.body_is_utf8 ? *request.body_is_utf8 : is_valid_utf8(request.body);
  if (request.body_state == BodyState::Failed || !utf8) {
    return wire_reply(error_reply(400, "bad_body"));
  }
  if (body_unreadable(request)) return wire_reply(error_reply(400, "bad_body"));

  std::optional<std::string> proven_agent;
  if (caller->kind == CallerKind::Agent) proven_agent = caller->agent_id;
  return wire_reply(handle_api(context, caller->kind != CallerKind::Owner, request.method, request.target, request.body,
                               proven_agent, lineage_caller_key(token_header(request)), request.body_value.get()));
}

bool joins_ledger_group(const IncomingRequest& request) {
  return request.method == "POST" && request.target.starts_with("/v1/hook/");
}

namespace {

// Hook calls in a row, served inside one group commit of the engine's
// ledger; their replies are handed over once the commit, sync included,
// returned.
void serve_group(std::span<const IncomingRequest* const> requests, std::size_t first, ServiceContext& context,
                 Engine& engine, const std::function<void(std::size_t, std::optional<WireReply>)>& reply) {
  struct Served {
    WireReply reply;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Served> served;
  served.reserve(requests.size());
  LogGroup group(engine.log, LogGroupSync::AtCommit);
  for (const IncomingRequest* request : requests) {
    const std::uint64_t from = group.appended();
    WireReply answer = serve_request(*request, context, std::chrono::steady_clock::now());
    served.push_back(Served{std::move(answer), from, group.appended()});
  }
  auto committed = group.commit();
  // A request whose entries the commit lost is left unanswered.
  std::size_t unanswered = 0;
  for (std::size_t i = 0; i < served.size(); ++i) {
    Served& one = served[i];
    if (group.kept(one.from, one.to)) {
      reply(first + i, std::move(one.reply));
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

// Hook calls in a row, judged inside one group whose entries the writer
// stores; each reply waits until the writer has stored its entries.
void serve_handed(std::span<const IncomingRequest* const> requests, std::size_t first, ServiceContext& context,
                  Engine& engine, const std::function<void(std::size_t, std::optional<WireReply>)>& reply,
                  LedgerWriter& writer) {
  struct Served {
    std::optional<WireReply> reply;
    std::uint64_t to = 0;  // the append number after the request's last entry
  };
  auto served = std::make_shared<std::vector<Served>>();
  served->reserve(requests.size());
  LogGroup group(engine.log, writer);
  for (const IncomingRequest* request : requests) {
    WireReply answer = serve_request(*request, context, std::chrono::steady_clock::now());
    served->push_back(Served{std::move(answer), group.appended()});
  }
  group.hand_over([served, first, reply](std::uint64_t durable_end) {
    std::size_t unanswered = 0;
    for (std::size_t i = 0; i < served->size(); ++i) {
      Served& one = (*served)[i];
      if (one.to <= durable_end) {
        reply(first + i, std::move(one.reply));
      } else {
        ++unanswered;
        reply(first + i, std::nullopt);
      }
    }
    return unanswered;
  });
}

// After the writer refused entries: once it is idle, the chain head in
// memory goes back to the last stored entry, and batches may be answered
// again.
// The newest entry stored in log.db; 0 when there is none or it cannot be
// read.
std::int64_t newest_stored_seq(Engine* engine) {
  if (engine == nullptr) return 0;
  auto last = read_last_log_entries(engine->log, 1);
  return last && !last->empty() ? last->front().seq : 0;
}

// For the crash tests: while the file that KORVA_TEST_HOLD_LEDGER_COMMIT
// names is there, the writer waits before each commit, after the decisions
// it stores were made and what other stores keep of them was written, so a
// kill can be aimed at that moment. Nothing changes without the variable.
LogStoreSteps writer_test_steps() {
  const char* hold = std::getenv("KORVA_TEST_HOLD_LEDGER_COMMIT");
  if (hold == nullptr || *hold == '\0') return {};
  LogStoreSteps steps;
  steps.commit = [path = std::filesystem::path(hold)] {
    std::error_code ec;
    while (std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
  return steps;
}

void recover_from_write_failure(ServiceContext& context, LedgerWriter& writer) {
  (void)writer.settle();
  if (!writer.failed()) {
    // The first entry stored after an episode of refused writes ends it,
    // and the person can read what it cost.
    if (context.ledger_trouble && newest_stored_seq(context.engine.get()) > context.ledger_trouble->stored_seq) {
      const LedgerTrouble& trouble = *context.ledger_trouble;
      append_log_line(context.data_dir, "the ledger stores entries again; it refused them from " +
                                            std::to_string(trouble.since) + " (Unix time) to " +
                                            std::to_string(unix_now()) + ": " + trouble.error + "; " +
                                            std::to_string(trouble.unanswered) + " requests were left unanswered");
      context.ledger_trouble.reset();
    }
    return;
  }
  if (Engine* engine = context.engine.get(); engine != nullptr) forget_log_head(engine->log);
  const LedgerWriter::Failure failure = writer.clear_failure();
  append_log_line(context.data_dir, "ledger write failed: " + failure.error + "; " +
                                        std::to_string(failure.unanswered) +
                                        " requests left unanswered; the chain goes on from the last stored entry");
  if (!context.ledger_trouble) {
    context.ledger_trouble = LedgerTrouble{unix_now(), failure.error, 0, newest_stored_seq(context.engine.get())};
  }
  context.ledger_trouble->unanswered += failure.unanswered;
}

}  // namespace

void serve_batch(std::span<const IncomingRequest* const> requests, ServiceContext& context,
                 const std::function<void(std::size_t, std::optional<WireReply>)>& reply, LedgerWriter& writer,
                 OwnerReads* owner_reads) {
  std::size_t i = 0;
  while (i < requests.size()) {
    // While an episode of refused writes stands, each batch first looks
    // whether the entries before it were stored, which ends the episode.
    if (writer.failed() || context.ledger_trouble) recover_from_write_failure(context, writer);
    std::size_t end = i;
    Engine* engine = context.engine.get();
    while (engine != nullptr && end < requests.size() && joins_ledger_group(*requests[end])) ++end;
    if (end > i) {
      serve_handed(requests.subspan(i, end - i), i, context, *engine, reply, writer);
      i = end;
      continue;
    }
    if (!writer.settle()) continue;
    // The read starts only now, so it holds every entry an agent was
    // answered about.
    std::optional<OwnerReads::Read> long_read;
    if (owner_reads != nullptr) context.long_read = &long_read;
    WireReply answer = serve_request(*requests[i], context, std::chrono::steady_clock::now());
    context.long_read = nullptr;
    if (long_read) {
      owner_reads->submit(std::move(*long_read), [reply, i](std::optional<WireReply> read) { reply(i, std::move(read)); });
    } else {
      reply(i, std::move(answer));
    }
    ++i;
  }
}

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
  // The writer's own connection, opened once an engine is loaded: while a
  // store is damaged log.db is left exactly as it was found. Should it not
  // open, every hook call is served with its entries committed (and synced)
  // before it is answered.
  std::optional<LedgerWriter> writer;
  bool writer_refused = false;
  // Stopped before the writer: a read that runs when the service stops is
  // finished, and the ones still waiting are left unanswered.
  OwnerReads owner_reads;
  const auto open_writer = [&] {
    if (writer || writer_refused || !context.engine) return;
    auto writer_log = open_log_db(context.data_dir / kLogDbFileName);
    // It waits for the lock as the engine's own connection does, rather
    // than refusing entries while a checkpoint or a tool holds it a moment.
    if (writer_log) {
      if (auto ok = writer_log->set_busy_timeout(kEngineBusyTimeoutMs); !ok) {
        writer_log = std::unexpected(log_sql_err(ok.error()));
      }
    }
    if (!writer_log) {
      writer_refused = true;
      append_log_line(context.data_dir, "the ledger's writer could not open log.db: " + writer_log.error().text());
      return;
    }
    writer.emplace(std::move(*writer_log), writer_test_steps());
  };
  auto housekept_at = std::chrono::steady_clock::now() - kLoopWait;
  for (;;) {
    HttpServer::Next next = server.wait_next(kLoopWait);
    if (next.ended) return;
    // A request that came with the stop is dropped unserved: nothing of it
    // was decided or written, and the library answers it with its default.
    if (stop_requested()) return;
    // Housekeeping reads the stores as the owner's routes do, so it waits
    // for the writer to store all it was given. Under a steady stream of
    // hook calls it is let wait that long only once per loop wait, so that
    // it neither stops the judging of the next batch on every pass nor
    // falls behind.
    const auto now = std::chrono::steady_clock::now();
    if (!writer || !writer->busy() || now - housekept_at >= kLoopWait) {
      if (writer) recover_from_write_failure(context, *writer);
      housekeeping.run_due_steps(context);
      housekept_at = now;
    }
    if (!next.request) continue;
    // Whatever else arrived meanwhile is served with it, so that decisions
    // made together are written together. Replies of hook calls are handed
    // over from the writer's thread, each to its own request, so the batch
    // lives as long as either side needs it.
    auto batch = std::make_shared<std::vector<PendingRequest>>();
    batch->push_back(std::move(*next.request));
    for (PendingRequest& more : server.take_waiting()) batch->push_back(std::move(more));
    std::vector<const IncomingRequest*> requests;
    requests.reserve(batch->size());
    for (const PendingRequest& pending : *batch) requests.push_back(&pending.request());
    const auto reply = [batch](std::size_t index, std::optional<WireReply> reply) {
      if (reply) {
        (*batch)[index].respond(std::move(*reply));
      } else {
        // Dropped here: the library answers it with its default.
        PendingRequest dropped = std::move((*batch)[index]);
      }
    };
    open_writer();
    if (writer) {
      serve_batch(requests, context, reply, *writer, &owner_reads);
    } else {
      serve_batch(requests, context, reply);
    }
  }
}

}  // namespace korva
