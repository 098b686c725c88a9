#pragma once
// A list of path patterns gathered once (the rows of the path lists as
// patterns), looked up by the fixed text every match of a pattern ends
// with: a word can only meet the patterns whose fixed end agrees with its
// own, so a word that ends in ".log" never meets a row that ends in
// ".bashrc" and is never compared with it. What remains is compared in
// full, so the patterns met are exactly those patterns_meet finds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/action/path_pattern.hpp"

namespace korva {

class PathPatternIndex {
 public:
  PathPatternIndex() = default;
  explicit PathPatternIndex(std::vector<PathPattern> patterns);

  std::size_t size() const { return patterns_.size(); }
  const PathPattern& at(std::size_t position) const { return patterns_[position]; }

  // The positions, in ascending order, of the patterns that meet `word`.
  void meeting(const PathPattern& word, std::vector<std::size_t>& out) const;
  // Whether any pattern meets `word`.
  bool any_meets(const PathPattern& word) const;

 private:
  // Calls `visit` with the positions of the patterns whose fixed end
  // agrees with the word's, in ascending order, until it answers false.
  template <class Visit>
  void candidates(const PathPattern& word, Visit&& visit) const;

  std::vector<PathPattern> patterns_;
  // By the last byte of their fixed end; the patterns without one apart.
  std::array<std::vector<std::uint32_t>, 256> by_last_byte_;
  std::vector<std::uint32_t> open_end_;
};

}  // namespace korva
