#include "korvad/routes/asks.hpp"

#include "core/engine/engine.hpp"

namespace korva {

ApiReply asks_answer_route(Engine* engine, const Json&, std::int64_t) {
  return engine ? error_reply(501, "not_implemented") : error_reply(503, "rules_not_verified");
}
ApiReply asks_wait_route(Engine* engine, const Json&) {
  return engine ? error_reply(501, "not_implemented") : error_reply(503, "rules_not_verified");
}
ApiReply asks_poll_route(Engine* engine, std::string_view, std::int64_t) {
  return engine ? error_reply(501, "not_implemented") : error_reply(503, "rules_not_verified");
}
ApiReply asks_list_route(Engine* engine, std::int64_t) {
  return engine ? error_reply(501, "not_implemented") : error_reply(503, "rules_not_verified");
}

}  // namespace korva
