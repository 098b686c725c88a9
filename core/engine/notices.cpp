/*
 * Keeps the newest notices in the caller's deque, trimming from the front.
 */
#include "core/engine/notices.hpp"

#include <utility>

namespace korva {

void push_notice(EngineNotices& notices, EngineNotice notice) {
  notices.push_back(std::move(notice));
  while (notices.size() > kMaxEngineNotices) notices.pop_front();
}

}  // namespace korva
