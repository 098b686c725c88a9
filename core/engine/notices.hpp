#pragma once
// The engine's recent notices: short messages for the person about
// something the service did on its own (with an English and a Romanian
// text), kept in memory only. The phone's status card shows the newest.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace korva {

// How many notices the engine keeps; a new one beyond this drops the oldest.
inline constexpr std::size_t kMaxEngineNotices = 20;

struct EngineNotice {
  std::int64_t ts = 0;  // Unix seconds
  std::string kind;
  std::string text_en;
  std::string text_ro;

  friend bool operator==(const EngineNotice&, const EngineNotice&) = default;
};

// Oldest first.
using EngineNotices = std::deque<EngineNotice>;

// Appends the notice as the newest and drops the oldest beyond the limit.
void push_notice(EngineNotices& notices, EngineNotice notice);

}  // namespace korva
