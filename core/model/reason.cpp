/*
 * Maps reason codes to wire names and back by position in kReasonNames, so that table and the
 * enumeration must keep the same order and length.
 */
#include "core/model/reason.hpp"

#include <cstddef>
#include <span>
#include <utility>

namespace korva {

std::string_view reason_name(Reason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

std::optional<Reason> reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

Json reason_to_value(Reason reason) { return Json(reason_name(reason)); }

ReadResult<Reason> read_reason(const Json& v) {
  // The index is a position in kReasonNames, which makes the cast below valid.
  auto index = read_enum(v, std::span<const std::string_view>(kReasonNames), "string or map");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Reason>(*index);
}

}  // namespace korva
