/*
 * Reads and writes action kinds as their wire names, and builds small pieces that other
 * enumeration readers and writers share.
 */
#include "core/model/enum_json.hpp"

namespace korva {

// The matched position is cast to ActionKind, so kActionKindNames must follow the enumeration's
// order.
ReadResult<ActionKind> read_action_kind(const Json& v) {
  return read_plain_enum<ActionKind>(v, kActionKindNames);
}

Json action_kind_serialize(ActionKind kind) { return Json(action_kind_name(kind)); }

Json action_kind_opt_serialize(const std::optional<ActionKind>& kind) {
  return kind ? action_kind_serialize(*kind) : Json();
}

void serialize_kind_field(Json& object, std::string_view kind) { object.set("kind", kind); }

std::string unit_expectation(std::string_view type, std::string_view value) {
  std::string text = "unit variant ";
  text += type;
  text += "::";
  text += value;
  return text;
}

}  // namespace korva
