#pragma once
// What a brokered call does, in the terms the service's decision route
// understands: a tool name, the tool's input, the effect it leaves and the
// kind of undo handle it can produce. The fixed services' classifier and the
// exchanges' classifier both give one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

struct ClassifiedCall {
  std::string tool_name;  // e.g. "mcp__gmail__send_email"
  Json tool_input;        // always an object, its keys in byte order
  // "drive-permission", "meta-pause", "stripe-payment-intent",
  // "stripe-subscription", "stripe-checkout" or "<exchange id>-order".
  std::optional<std::string> undo_kind;
  bool known = false;       // false only for the generic fallback
  std::uint8_t effect = 0;  // 0 none, 1 lasting, 2 irreversible

  friend bool operator==(const ClassifiedCall&, const ClassifiedCall&) = default;
};

// A tool input built from its members. The decision route keeps object
// keys in byte order, so the members are sorted, whatever order they were
// listed in.
Json tool_input_object(std::vector<std::pair<std::string, Json>> members);

}  // namespace korva
