#pragma once
// What a route hands back to the request loop, and the reply that goes on
// the wire.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

// A route's answer: the HTTP status and a JSON value (always an object).
struct ApiReply {
  std::uint16_t status = 200;
  Json body;
};

// {"error": code} with the given status.
ApiReply error_reply(std::uint16_t status, std::string_view code);

// The bytes the HTTP side sends: the status, the body and whether the body
// is announced as "application/json". Every reply states its length.
struct WireReply {
  std::uint16_t status = 200;
  std::string body;
  bool json_content_type = true;

  friend bool operator==(const WireReply&, const WireReply&) = default;
};

// A route's answer as it is sent: the JSON value written compact with its
// keys in byte order, with the JSON content type.
WireReply wire_reply(const ApiReply& reply);

}  // namespace korva
