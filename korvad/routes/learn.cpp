#include "korvad/routes/learn.hpp"

#include <filesystem>
#include <limits>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/learn_admin.hpp"
#include "core/engine/learning.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

constexpr std::uint16_t kLearnErrorStatus = 409;

ApiReply ok_reply() {
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

// The engine's members as the learning functions read them, for one call.
struct ViewOf {
  explicit ViewOf(Engine& engine)
      : data_dir(engine.data_dir.value_or(std::filesystem::path())),
        view{engine.rules, data_dir, engine.log, engine.asks} {}
  std::filesystem::path data_dir;
  EngineView view;
};

}  // namespace

std::optional<std::int64_t> learn_days_member(const Json& body) {
  const Json* v = body.is_object() ? body.find("days") : nullptr;
  if (v == nullptr) return std::nullopt;
  if (v->type() == Json::Type::Int) return v->as_int();
  if (v->type() == Json::Type::Uint && v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return std::nullopt;
}

ApiReply learn_start_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const ViewOf of(engine);
  // A state file that cannot be written is not reported, and then no entry
  // is written either: the ledger records only what happened.
  (void)learn_start(of.view, json_str_ref(body, "agent"), learn_days_member(body), now);
  return ok_reply();
}

ApiReply learn_propose_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const ViewOf of(engine);
  auto proposal = learn_propose(of.view, json_str_ref(body, "agent"), now);
  if (!proposal) return error_reply(kLearnErrorStatus, proposal.error());
  return ApiReply{200, suggestion_serialize(*proposal)};
}

ApiReply learn_accept_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  auto accepted = learn_accept(engine, json_str_ref(body, "id"), now);
  if (!accepted) return error_reply(kLearnErrorStatus, accepted.error());
  Json reply = Json::object();
  reply.set("approvals", accepted->approvals);
  reply.set("ok", true);
  reply.set("rules", accepted->rules);
  return ApiReply{200, std::move(reply)};
}

ApiReply learn_dismiss_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const ViewOf of(engine);
  learn_dismiss(of.view, json_str_ref(body, "agent"), now);
  return ok_reply();
}

ApiReply learn_list_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  return ApiReply{200, learn_list_json(engine.data_dir.value_or(std::filesystem::path()), now)};
}

}  // namespace korva
