#pragma once
// Finding any of a few bytes in a text. std::string_view::find_first_of
// looks each byte of the text up in the set with a call of its own, which
// for a shell line costs more than the rest of a reading. A set of up to
// four bytes is searched for byte by byte over the whole text, which the
// C library does many bytes at a time; a larger one is a table of the 256
// bytes, built when the program is compiled, that answers with one load.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korva {

class CharSet {
 public:
  // The bytes of a string literal, without its closing NUL.
  template <std::size_t N>
  consteval CharSet(const char (&chars)[N]) {  // NOLINT: built from literals on purpose
    for (std::size_t i = 0; i + 1 < N; ++i) add(chars[i]);
  }

  // The bytes of a small set, in the order written; count() is 0 for a
  // set of more than four.
  constexpr std::size_t count() const { return count_; }
  constexpr char at(std::size_t i) const { return few_[i]; }

  constexpr bool has(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return ((bits_[b >> 6] >> (b & 63)) & 1u) != 0;
  }

 private:
  constexpr void add(char c) {
    const auto b = static_cast<unsigned char>(c);
    bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
    if (count_ < 4 && !small_overflow_) {
      few_[count_++] = c;
    } else {
      count_ = 0;
      small_overflow_ = true;
    }
  }

  std::uint64_t bits_[4] = {0, 0, 0, 0};
  char few_[4] = {0, 0, 0, 0};
  std::size_t count_ = 0;
  bool small_overflow_ = false;
};

// Where the first byte of `set` stands in `s` from `from`, or npos.
inline std::size_t find_any(std::string_view s, const CharSet& set, std::size_t from = 0) {
  if (from >= s.size()) return std::string_view::npos;
  if (set.count() > 0) {
    const char* begin = s.data() + from;
    std::size_t end = s.size() - from;
    for (std::size_t k = 0; k < set.count(); ++k) {
      // Only the part before the nearest hit so far is searched again.
      if (const void* hit = std::memchr(begin, set.at(k), end)) end = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    }
    return end == s.size() - from ? std::string_view::npos : from + end;
  }
  for (std::size_t i = from; i < s.size(); ++i) {
    if (set.has(s[i])) return i;
  }
  return std::string_view::npos;
}

inline bool has_any(std::string_view s, const CharSet& set) { return find_any(s, set) != std::string_view::npos; }

}  // namespace korva
