/*
 * Keeps the pairs in one ordered set that the methods read or change under the same mutex. Each
 * method first copies its two views into an owning pair, before it takes the lock, so the copying
 * does not lengthen the time other threads wait.
 */
#include "core/broker/services/owned_set.hpp"

namespace korva {
namespace {

std::pair<std::string, std::string> pair_of(std::string_view connection_id, std::string_view resource_key) {
  return {std::string(connection_id), std::string(resource_key)};
}

}  // namespace

bool OwnedSet::is_owned(std::string_view connection_id, std::string_view resource_key) const {
  const auto key = pair_of(connection_id, resource_key);
  const std::lock_guard lock(mutex_);
  return pairs_.contains(key);
}

void OwnedSet::add(std::string_view connection_id, std::string_view resource_key) {
  auto key = pair_of(connection_id, resource_key);
  const std::lock_guard lock(mutex_);
  // Adding a pair that is already there changes nothing, so a single drop removes it however often
  // it was added.
  pairs_.insert(std::move(key));
}

void OwnedSet::drop_connection(std::string_view connection_id) {
  const auto first = pair_of(connection_id, "");
  const std::lock_guard lock(mutex_);
  // The pairs are ordered by connection id first, so the connection's pairs
  // stand together from its smallest key on.
  auto it = pairs_.lower_bound(first);
  while (it != pairs_.end() && it->first == connection_id) it = pairs_.erase(it);
}

void OwnedSet::drop(std::string_view connection_id, std::string_view resource_key) {
  const auto key = pair_of(connection_id, resource_key);
  const std::lock_guard lock(mutex_);
  pairs_.erase(key);
}

}  // namespace korva
