#include "korvad/routes/passes.hpp"

#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/pass_admin.hpp"
#include "core/engine/pass_cards.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

constexpr std::uint16_t kPassErrorStatus = 422;

ApiReply ok_reply() {
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

// Only the JSON value true asks for a preview: anything else, the text
// "true" included, creates the pass.
bool preview_asked(const Json& body) {
  const Json* v = body.is_object() ? body.find("preview") : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

ApiReply pass_create_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const std::int64_t utc_offset = call.offset;
  const PassCreateRequest request{json_str_ref(body, "agent_id"), json_str_ref(body, "pack"),
                                  json_str_ref(body, "sentence"), preview_asked(body)};
  auto created = create_pass(engine, request, now, utc_offset);
  if (!created) return error_reply(kPassErrorStatus, created.error());
  return ApiReply{200, pass_created_json(*created, request.preview)};
}

ApiReply pass_revoke_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const OwnerKey* key = engine.owner_key ? &*engine.owner_key : nullptr;
  if (auto revoked = revoke_pass(engine.passes, engine.log, key, json_str_ref(body, "id"), now); !revoked) {
    return error_reply(kPassErrorStatus, revoked.error());
  }
  return ok_reply();
}

ApiReply dial_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  if (auto set = set_dial_by_name(engine, json_str_ref(body, "dial"), now); !set) {
    return error_reply(kPassErrorStatus, set.error());
  }
  return ok_reply();
}

ApiReply pass_list_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  const std::int64_t utc_offset = call.offset;
  return ApiReply{200, pass_list_json(engine.passes, engine.owner_key.has_value(), now, utc_offset)};
}

}  // namespace korva
