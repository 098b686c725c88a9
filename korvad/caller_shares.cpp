/*
 * Counts the kept-open connections of each caller and refuses one past the limit. Two maps move
 * together: a connection's entry names the caller whose count includes it, so keep() and leave()
 * must change both.
 */
#include "korvad/caller_shares.hpp"

#include <strings.h>

#include <functional>
#include <string>

namespace korva {

std::size_t caller_of(const IncomingRequest& request) {
  constexpr std::string_view kTokenHeader = "x-korva-token";
  for (const auto& [name, value] : request.headers) {
    if (name.size() == kTokenHeader.size() && ::strncasecmp(name.c_str(), kTokenHeader.data(), name.size()) == 0) {
      // Setting the lowest bit keeps a digest from being 0, the value for no token; a hash of 6
      // becomes 7.
      return std::hash<std::string>{}(value) | 1;
    }
  }
  return 0;
}

bool CallerShares::keep(std::uint64_t id, std::size_t caller) {
  if (auto found = caller_by_connection_.find(id); found != caller_by_connection_.end()) {
    if (found->second == caller) return true;
    leave(id);
  }
  std::size_t& kept = kept_by_caller_[caller];
  if (kept >= per_caller_) {
    // Reached only with a limit of 0: operator[] above has just inserted the entry, so it is taken
    // out again.
    if (kept == 0) kept_by_caller_.erase(caller);
    return false;
  }
  ++kept;
  caller_by_connection_.emplace(id, caller);
  return true;
}

void CallerShares::leave(std::uint64_t id) {
  auto found = caller_by_connection_.find(id);
  if (found == caller_by_connection_.end()) return;
  auto kept = kept_by_caller_.find(found->second);
  if (kept != kept_by_caller_.end() && --kept->second == 0) kept_by_caller_.erase(kept);
  caller_by_connection_.erase(found);
}

std::size_t CallerShares::kept(std::size_t caller) const {
  const auto found = kept_by_caller_.find(caller);
  return found == kept_by_caller_.end() ? 0 : found->second;
}

}  // namespace korva
