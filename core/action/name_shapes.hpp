#pragma once
// A quick test of whether a name may be one of a set of names, before the
// set is looked up.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korva {

// The first byte and the length of every name of a set, kept so that a
// name no entry can equal is told apart without hashing it: a name passes
// when some entry has its first byte and its length (lengths of 63 and
// more counted as one). Passing says nothing; failing says the name is
// none of the set's.
class NameShapes {
 public:
  void add(std::string_view name) {
    if (name.empty()) {
      empty_ = true;
    } else {
      lengths_[static_cast<unsigned char>(name.front())] |= length_bit(name.size());
    }
  }
  bool may_hold(std::string_view name) const {
    return name.empty() ? empty_ : (lengths_[static_cast<unsigned char>(name.front())] & length_bit(name.size())) != 0;
  }

 private:
  static std::uint64_t length_bit(std::size_t size) { return std::uint64_t{1} << std::min<std::size_t>(size, 63); }
  std::array<std::uint64_t, 256> lengths_{};
  bool empty_ = false;
};

}  // namespace korva
