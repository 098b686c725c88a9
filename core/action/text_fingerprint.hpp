#pragma once
// Fingerprints of a text's wording, so that a later text can be recognised
// as a copy of a stored one without the stored text being kept. Letter case,
// punctuation and white space do not count: only the letters and digits, in
// lower case, are hashed in windows of 12, and winnowing keeps a few of the
// window hashes. The seed (drawn from the data folder's lineage salt) makes
// the fingerprints of one installation useless to any other.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korva {

inline constexpr std::size_t kFingerprintWindow = 12;  // characters per hashed window
inline constexpr std::size_t kWinnowWindow = 8;        // window hashes per winnowing run

// The fingerprints of the text, in text order; the list may hold repeats.
// Fewer than 12 letters and digits give none.
std::vector<std::uint64_t> text_fingerprints(std::string_view text, std::uint64_t seed);

}  // namespace korva
