#include "core/action/path_pattern_index.hpp"

#include <utility>

namespace korva {

PathPatternIndex::PathPatternIndex(std::vector<PathPattern> patterns) : patterns_(std::move(patterns)) {
  for (std::size_t k = 0; k < patterns_.size(); ++k) {
    const std::string& tail = patterns_[k].tail();
    auto& list = tail.empty() ? open_end_ : by_last_byte_[static_cast<unsigned char>(tail.back())];
    list.push_back(static_cast<std::uint32_t>(k));
  }
}

template <class Visit>
void PathPatternIndex::candidates(const PathPattern& word, Visit&& visit) const {
  const std::string& tail = word.tail();
  if (tail.empty()) {
    // A word with an open end may end with anything.
    for (std::size_t k = 0; k < patterns_.size(); ++k) {
      if (!visit(k)) return;
    }
    return;
  }
  // Two fixed ends agree only when they end with the same byte; the two
  // ascending lists are merged so the order stays that of the patterns.
  const auto& same = by_last_byte_[static_cast<unsigned char>(tail.back())];
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < same.size() || b < open_end_.size()) {
    const bool take_same = b == open_end_.size() || (a < same.size() && same[a] < open_end_[b]);
    const std::size_t k = take_same ? same[a++] : open_end_[b++];
    if (!visit(k)) return;
  }
}

void PathPatternIndex::meeting(const PathPattern& word, std::vector<std::size_t>& out) const {
  out.clear();
  candidates(word, [&](std::size_t k) {
    if (patterns_meet(word, patterns_[k])) out.push_back(k);
    return true;
  });
}

bool PathPatternIndex::any_meets(const PathPattern& word) const {
  bool met = false;
  candidates(word, [&](std::size_t k) {
    met = patterns_meet(word, patterns_[k]);
    return !met;
  });
  return met;
}

}  // namespace korva
