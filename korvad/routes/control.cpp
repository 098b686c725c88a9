/*
 * Answers the owner's calls that pause, resume and stop the engine. The handlers take the engine
 * and the current time from the RouteCall. The pause handlers change the pause state in
 * `engine.asks` and then log the change, while stopping and resuming are left to engine functions
 * whose failure becomes a 500 reply. The two pauses are kept apart: one has an end time, the other
 * may also stay open until it is ended.
 */
#include "korvad/routes/control.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/kill.hpp"
#include "core/foundation/ledger.hpp"
#include "korvad/routes/route_call.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {
namespace {

// The default equals the maximum, so a pause without a usable `secs` lasts the full hour.
constexpr std::int64_t kDefaultPauseSecs = 3600;
constexpr std::int64_t kMaxPauseSecs = 3600;
constexpr std::int64_t kMinKorvaPauseSecs = 60;
constexpr std::int64_t kMaxKorvaPauseSecs = 86400;

ApiReply ok_reply() {
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

}  // namespace

std::optional<std::int64_t> body_integer(const Json& body, std::string_view name) {
  const Json* value = body.is_object() ? body.find(name) : nullptr;
  if (!value) return std::nullopt;
  if (value->type() == Json::Type::Int) return value->as_int();
  // The range is checked before the cast: 9223372036854775807 passes, and one more gives none,
  // where the cast alone would turn it negative.
  if (value->type() == Json::Type::Uint &&
      value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_uint());
  }
  return std::nullopt;
}

// The length is limited to 0 through 3600: 7200 ends an hour from now, and -5 ends at `now`. The
// log keeps the number as asked beside the end time that was applied.
ApiReply pause_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const std::int64_t requested = body_integer(body, "secs").value_or(kDefaultPauseSecs);
  const std::int64_t until = now + std::clamp<std::int64_t>(requested, 0, kMaxPauseSecs);
  engine.asks.paused_until = PausedUntil{true, until};
  Json entry = Json::object();
  entry.set("until", until);
  entry.set("requested_secs", requested);
  append_engine_log(engine, "pause", entry, now);
  ApiReply reply = ok_reply();
  reply.body.set("until", until);
  return reply;
}

// Here a missing or unusable `secs` starts an open pause with no end, shown as null in the log and
// the reply. A given number is limited to 60 through 86400, so 10 becomes 60.
ApiReply korva_pause_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const std::optional<std::int64_t> requested = body_integer(body, "secs");
  std::optional<std::int64_t> until;
  if (requested) {
    until = now + std::clamp<std::int64_t>(*requested, kMinKorvaPauseSecs, kMaxKorvaPauseSecs);
    engine.asks.supervision_pause = SupervisionPause{SupervisionPause::Kind::Until, *until};
  } else {
    engine.asks.supervision_pause = SupervisionPause{SupervisionPause::Kind::Open, 0};
  }
  Json entry = Json::object();
  entry.set("until", until ? Json(*until) : Json(nullptr));
  entry.set("requested_secs", requested ? Json(*requested) : Json(nullptr));
  append_engine_log(engine, "supervision-pause", entry, now);
  ApiReply reply = ok_reply();
  reply.body.set("until", until ? Json(*until) : Json(nullptr));
  return reply;
}

ApiReply korva_resume_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  supervision_resume(engine, now);
  return ok_reply();
}

ApiReply pause_end_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  // Only the flag is cleared and the old end time stays, so `until` means something only while
  // `on` is true. The log entry shares the name "pause" and is told apart by `ended`.
  engine.asks.paused_until.on = false;
  Json entry = Json::object();
  entry.set("ended", true);
  append_engine_log(engine, "pause", entry, now);
  return ok_reply();
}

// A failure is also written to korvad.log of the data folder: a stop that
// the next restart would undo must not go unnoticed.
ApiReply kill_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::filesystem::path& data_dir = call.context.data_dir;
  const std::int64_t now = call.now;
  if (auto killed = engine_kill(engine, now); !killed) {
    say_line(data_dir, "korvad: stop everything: " + killed.error());
    Json body = Json::object();
    body.set("error", killed.error());
    return ApiReply{500, std::move(body)};
  }
  ApiReply reply = ok_reply();
  reply.body.set("killed", true);
  return reply;
}

ApiReply resume_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  // The error text goes back to the caller, but unlike a failed stop it is not written to
  // korvad.log here.
  if (auto resumed = resume_after_kill(engine, now); !resumed) {
    Json body = Json::object();
    body.set("error", resumed.error());
    return ApiReply{500, std::move(body)};
  }
  return ok_reply();
}

}  // namespace korva
