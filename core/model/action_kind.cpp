/*
 * Maps kinds to wire names by using the enum value as an unchecked table index, and back by an
 * exact linear search.
 */
#include "core/model/action_kind.hpp"

#include <cstddef>

namespace korva {

std::string_view action_kind_name(ActionKind kind) {
  return kActionKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ActionKind> action_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionKindNames.size(); ++i) {
    if (kActionKindNames[i] == name) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

}  // namespace korva
