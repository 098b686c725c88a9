#include "core/action/text_fingerprint.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace korva {
namespace {

constexpr std::uint64_t kBase = 1000003;
constexpr std::uint64_t kBaseToThe11 = 0x2214E711C8C69ABBULL;  // kBase^11 modulo 2^64

static_assert([] {
  std::uint64_t p = 1;
  for (int i = 0; i < 11; ++i) p *= kBase;
  return p;
}() == kBaseToThe11);

std::uint64_t splitmix64_finalise(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Appends the full lower-case form of one code point, which may be more
// than one code point (U+0130 becomes "i" and a combining dot).
void append_lower(UChar32 c, std::vector<std::uint32_t>& out) {
  UChar in[2];
  int32_t in_length = 0;
  UBool error = false;
  U16_APPEND(in, in_length, 2, c, error);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, in, in_length, "", &status);
  if (U_FAILURE(status) || error) {
    out.push_back(static_cast<std::uint32_t>(u_tolower(c)));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 l;
    U16_NEXT(lowered, i, n, l);
    out.push_back(static_cast<std::uint32_t>(l));
  }
}

std::vector<std::uint32_t> folded_characters(std::string_view text) {
  std::vector<std::uint32_t> chars;
  chars.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // The UTF-8 macros take any integer type; a 64-bit index keeps texts of
  // any size readable.
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;  // a broken sequence is neither letter nor digit
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
        chars.push_back(static_cast<std::uint32_t>(c));
      } else if (c >= 'A' && c <= 'Z') {
        chars.push_back(static_cast<std::uint32_t>(c - 'A' + 'a'));
      }
      continue;
    }
    if (u_isalnum(c)) append_lower(c, chars);
  }
  return chars;
}

}  // namespace

std::vector<std::uint64_t> text_fingerprints(std::string_view text, std::uint64_t seed) {
  const std::vector<std::uint32_t> c = folded_characters(text);
  std::vector<std::uint64_t> out;
  if (c.size() < kFingerprintWindow) return out;

  std::vector<std::uint64_t> windows;
  windows.reserve(c.size() - kFingerprintWindow + 1);
  std::uint64_t h = 0;
  for (std::size_t t = 0; t < c.size(); ++t) {
    if (t >= kFingerprintWindow) h -= (static_cast<std::uint64_t>(c[t - kFingerprintWindow]) + 1) * kBaseToThe11;
    h = h * kBase + static_cast<std::uint64_t>(c[t]) + 1;
    if (t + 1 >= kFingerprintWindow) windows.push_back(splitmix64_finalise(seed ^ h));
  }

  if (windows.size() < kWinnowWindow) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < windows.size(); ++i) {
      if (windows[i] < windows[best]) best = i;
    }
    out.push_back(windows[best]);
    return out;
  }
  // In every run of 8 window hashes the smallest is chosen, the rightmost
  // on ties; a choice is written out each time it moves.
  bool chosen_before = false;
  std::size_t last_chosen = 0;
  for (std::size_t start = 0; start + kWinnowWindow <= windows.size(); ++start) {
    std::size_t best = start;
    for (std::size_t i = start + 1; i < start + kWinnowWindow; ++i) {
      if (windows[i] <= windows[best]) best = i;
    }
    if (!chosen_before || best != last_chosen) {
      out.push_back(windows[best]);
      last_chosen = best;
      chosen_before = true;
    }
  }
  return out;
}

}  // namespace korva
