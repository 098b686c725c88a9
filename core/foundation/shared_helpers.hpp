#pragma once
// Small functions that several areas share and that belong to none of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

// How many of the words (each counted once, in order) some pack word matches.
// A pack word ending in '*' matches every word that begins with the rest of
// it; any other pack word matches only an identical word. Case counts.
std::uint32_t pack_word_hits(std::span<const std::string> words,
                             std::span<const std::string> pack_words);

// Appends one colour stop (hue, lightness) of a record-picture ring. The hash
// byte used is the whole part of r * 7 + k * 5 taken modulo 32; a NaN counts
// as 0 and a value beyond the signed 64-bit range is clamped to that range
// before the modulo. The modulo is Euclidean, so the index is never negative
// even for a negative ring value. A byte missing from a short hash counts as 0.
void lightprint_color_stop(double r, std::span<const std::uint8_t> h, std::uint32_t k,
                           std::vector<std::pair<double, double>>& stops);

// True when the word begins with '-' and is not exactly "-m": the options an
// interpreter takes before the script it runs ("-m" names a module instead).
bool is_option_but_m(std::string_view word);

// The text without Unicode white space (the White_Space property) at either
// end. The text is taken as UTF-8; bytes that do not form white space stay.
std::string_view trim_white_space(std::string_view text);

// The length in bytes of the Unicode white-space character that starts the
// text, or 0 when it does not start with one.
std::size_t white_space_at_front(std::string_view text);

// The text-to-number reading that agents' tools and exchanges expect of a
// number written as text: an optional sign, then digits with an optional
// point and exponent (at least one digit before the exponent), or the words
// inf, infinity and nan in any letter case. Nothing else: no white space
// (callers trim first), no hexadecimal, no digit separators. Overflow gives
// an infinity and underflow zero.
std::optional<double> parse_float_text(std::string_view text);

// An unsigned 16-bit decimal number: digits only after an optional "+", no
// blank, sign or separator. Ports and the status code of a reply read so.
std::optional<std::uint16_t> read_decimal_u16(std::string_view text);

// A whole number of 1 to 18 decimal digits (no sign, blank or separator),
// which always fits a signed 64-bit value.
std::optional<std::int64_t> read_decimal_digits(std::string_view text);

}  // namespace korva
