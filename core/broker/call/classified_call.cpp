/*
 * Sorts a member list by key and moves it into a JSON object; members that share a key keep their
 * listed order and all go in.
 */
#include "core/broker/call/classified_call.hpp"

#include <algorithm>

namespace korva {

Json tool_input_object(std::vector<std::pair<std::string, Json>> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::Object object;
  object.reserve(members.size());
  for (auto& [key, value] : members) object.emplace_back(std::move(key), std::move(value));
  return Json(std::move(object));
}

}  // namespace korva
