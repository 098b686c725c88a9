#include "korvad/api_reply.hpp"

namespace korva {

ApiReply error_reply(std::uint16_t status, std::string_view code) {
  Json body = Json::object();
  body.set("error", code);
  return ApiReply{status, std::move(body)};
}

WireReply wire_reply(const ApiReply& reply) { return WireReply{reply.status, canonical_json(reply.body), true}; }

}  // namespace korva
