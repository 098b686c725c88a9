#pragma once
// The bytes may_name_secret_file (path_class.hpp) stops at, shared with a
// walk over a command's words that marks them as it goes.

#include <array>
#include <cstdint>

namespace korva {

// The bytes may_name_secret_file stops at: each byte that is a sign by
// itself (a dot, a wildcard, a variable's '$', a byte of a wider
// character) and the bytes
// that mark the pieces it looks for ("id_" at its '_', "proc", "login",
// "cookie" and "appdata" at their first letter). A text with none of them
// names no secret file, which a walk over a command's words can see as it
// goes.
namespace secret_signs {
enum Sign : std::uint8_t { kNone = 0, kByte, kUnderscore, kP, kL, kC, kA };
inline constexpr std::array<std::uint8_t, 256> kSigns = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0x80; c < 256; ++c) t[c] = kByte;
  for (const unsigned char c : {'.', '*', '?', '[', '$'}) t[c] = kByte;
  t['_'] = kUnderscore;
  t['p'] = t['P'] = kP;
  t['l'] = t['L'] = kL;
  t['c'] = t['C'] = kC;
  t['a'] = t['A'] = kA;
  return t;
}();
}  // namespace secret_signs

}  // namespace korva
