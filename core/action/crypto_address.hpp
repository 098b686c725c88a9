#pragma once
// Checks of the crypto-currency addresses that value mining reports: EIP-55
// mixed-case checksums, Base58Check and bech32/bech32m. A text that fails
// its checksum is not an address at all, so a typo or a forged variant
// never compares equal to the real one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva {

// The value form of a crypto-address candidate (surrounding white space is
// ignored): "0x" and the 40 hex digits in lower case; a Base58Check address
// as written; a bech32 or bech32m address starting with bc1 or tb1, in lower
// case. None when the text fails its checks.
std::optional<std::string> crypto_address_value(std::string_view candidate);

// True when 40 hex digits carry a valid EIP-55 checksum in their letter
// case. Digits in one case only carry no checksum and are not checked here.
bool eip55_checksum_ok(std::string_view hex40);

// Base58 in the Bitcoin alphabet, each leading '1' a zero byte. None for a
// character outside the alphabet.
std::optional<Bytes> base58_decode(std::string_view text);

// True when the Base58 text decodes to at least 5 bytes whose last 4 are the
// first 4 of the double SHA-256 of the rest.
bool base58check_ok(std::string_view text);

enum class Bech32Variant { Bech32, Bech32m };

// The checksum variant of a bech32 string (human-readable part, the last
// '1', data and checksum), or none when the string is malformed, mixes
// letter cases or fails both checksums.
std::optional<Bech32Variant> bech32_variant(std::string_view text);

}  // namespace korva
