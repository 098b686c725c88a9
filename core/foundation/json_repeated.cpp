/*
 * Searches a value depth first, stopping at the first object whose sorted keys hold two equal
 * neighbours.
 */
#include "core/foundation/json_repeated.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace korva {

bool has_repeated_member(const Json& value) {
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(), has_repeated_member);
  }
  if (!value.is_object()) return false;
  std::vector<std::string_view> keys;
  keys.reserve(value.as_object().size());
  for (const auto& [key, member] : value.as_object()) {
    if (has_repeated_member(member)) return true;
    keys.push_back(key);
  }
  // Sorting brings equal keys together: "b", "a", "b" becomes "a", "b", "b", whose last two match.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace korva
