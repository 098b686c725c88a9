#include "core/broker/call/answered_calls.hpp"

#include "core/foundation/codec.hpp"

namespace korva {

std::string AnsweredCalls::slot(const std::string& scope, const std::string& key) {
  // The scope and the key are hashed together with their lengths, so no
  // pair of texts can stand for another pair.
  return sha256_hex(std::to_string(scope.size()) + ":" + scope + std::to_string(key.size()) + ":" + key);
}

void AnsweredCalls::drop_old(std::int64_t now_secs) {
  while (!order_.empty() && (order_.size() > kMaxKeys || order_.front().second + kKeepSeconds < now_secs)) {
    by_slot_.erase(order_.front().first);
    order_.pop_front();
  }
}

AnsweredSeen AnsweredCalls::look(const std::string& scope, const std::string& key, const std::string& content,
                                 std::int64_t now_secs) {
  const std::string where = slot(scope, key);
  std::lock_guard lock(mutex_);
  drop_old(now_secs);
  const auto it = by_slot_.find(where);
  if (it == by_slot_.end()) return AnsweredSeen::New;
  return it->second.digest == sha256_hex(content) ? AnsweredSeen::Same : AnsweredSeen::Other;
}

void AnsweredCalls::remember(const std::string& scope, const std::string& key, const std::string& content,
                             std::int64_t now_secs) {
  const std::string where = slot(scope, key);
  std::lock_guard lock(mutex_);
  drop_old(now_secs);
  // The first content sent under a key stays the key's content, for as
  // long as the service keeps the first call's result for it.
  if (by_slot_.contains(where)) return;
  by_slot_.emplace(where, Entry{sha256_hex(content), now_secs});
  order_.emplace_back(where, now_secs);
}

}  // namespace korva
