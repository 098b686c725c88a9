#include "core/engine/value_origins.hpp"

namespace korva {

ValueOrigins value_origins(LineageStore&, std::span<const FoundValue> values, ActionKind, const std::optional<std::string>&,
                           const Json&) {
  ValueOrigins out;
  for (const FoundValue& found : values) {
    out.params.push_back(Param{std::string(value_kind_name(found.kind)), found.value, true, Origin{}});
    out.provenance.push_back(Provenance{found.value, "unknown", {}, std::nullopt});
  }
  return out;
}

std::vector<std::string> value_labels(const ValueOrigins& origins, std::span<const std::string> values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    auto it = origins.labels.find(value);
    out.push_back(it == origins.labels.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace korva
