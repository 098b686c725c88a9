/*
 * Walks text byte by byte to find white space, words, lines and characters, and to rule out a set
 * of search words cheaply. The splitters advance by the width white_space_at reports, or by one
 * byte where it reports 0. The pieces they return are views into the caller's text, which must
 * outlive them.
 */
#include "core/action/text_scan.hpp"

#include <bit>
#include <cstdint>

#include "core/action/plain_search.hpp"

namespace korva::text {

// Needs i < s.size(). The inline white_space_at answers ASCII itself, so the ASCII branches here
// serve direct calls.
std::size_t wide_white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  // The non-ASCII members of White_Space: U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // The remaining members take three bytes each, so a sequence cut short by the end of the text is
  // not white space, and b(i + 2) stays in range.
  if (i + 2 >= s.size()) return 0;
  const unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t w = white_space_at(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte is enough even inside a longer character, since a continuation byte never equals
      // a lead byte tested above.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view first_white_space_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t w = white_space_at(s, i);
    if (w == 0) break;
    i += w;
  }
  std::size_t j = i;
  while (j < s.size() && white_space_at(s, j) == 0) ++j;
  return s.substr(i, j - i);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes (10xxxxxx) are skipped, so C3 A9 counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A '\r' at the very end of the text, with no '\n' after it, stays in the line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True proves that no needle occurs; false only means one may. With fold_case the needles must be
// lower case, since only the text is folded.
bool surely_lacks(std::string_view text, std::initializer_list<std::string_view> needles, bool fold_case) {
  constexpr std::size_t kLongest = 4096;
  if (text.size() > kLongest) return false;
  const auto fold = [fold_case](char c) {
    return fold_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Pure ASCII text also keeps every index into the 128-entry tables in range.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  const auto found_at = [&](std::size_t i, std::string_view needle) {
    if (needle.size() > text.size() - i) return false;
    std::size_t k = 0;
    while (k < needle.size() && fold(text[i + k]) == needle[k]) ++k;
    return k == needle.size();
  };
  // One pass over the text; at each character only the needles that begin
  // with it are compared (each start character keeps the set of its
  // needles, as bits while there are at most 64 needles).
  const bool as_bits = needles.size() <= 64;
  std::uint64_t bits[128] = {};
  bool starts[128] = {};
  std::size_t index = 0;
  for (std::string_view needle : needles) {
    if (needle.empty()) return false;
    // The mask keeps the index in range; found_at still compares the whole needle, so a shared
    // slot cannot cause a false match.
    const unsigned char first = static_cast<unsigned char>(needle[0]) & 0x7F;
    starts[first] = true;
    // Bit n stands for needle n: for "rm", "rmdir", "curl", 'r' holds 011 and 'c' holds 100.
    if (as_bits) bits[first] |= std::uint64_t{1} << index++;
  }
  const std::string_view* const list = needles.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(fold(text[i]));
    if (!starts[c]) continue;
    if (!as_bits) {
      for (std::string_view needle : needles) {
        if (found_at(i, needle)) return false;
      }
      continue;
    }
    // Each step clears the lowest set bit, so 011 tries needle 0, then needle 1.
    for (std::uint64_t candidates = bits[c]; candidates != 0; candidates &= candidates - 1) {
      if (found_at(i, list[std::countr_zero(candidates)])) return false;
    }
  }
  return true;
}

}  // namespace korva::text
