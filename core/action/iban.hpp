#pragma once
// IBAN checks: shape, the length each country uses and the mod-97 check
// digits, so that a mistyped or invented account number is not an IBAN.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The compact form (white space and '-' removed, upper case) when the text
// is a valid IBAN: 15 to 34 ASCII letters and digits, two letters and two
// digits first, the country's length when the country is known, and a
// remainder of 1 modulo 97 after the first four characters move to the end.
std::optional<std::string> iban_compact(std::string_view text);

// The IBAN length of a country in the table, or none for a country that is
// not in it (which is accepted at any length from 15 to 34).
std::optional<std::size_t> iban_country_length(std::string_view country);

}  // namespace korva
