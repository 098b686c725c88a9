#pragma once
// Keccak-256 as Ethereum uses it: the original Keccak padding (domain byte
// 0x01), not the SHA3-256 of FIPS 202 (domain byte 0x06), which gives other
// digests. OpenSSL 3.0 offers only the latter, so the permutation is ours.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korva {

// The 32-byte Keccak-256 digest of the bytes.
std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data);

// The digest as 64 lower-case hex characters.
std::string keccak256_hex(std::string_view data);

// The same sponge with another domain byte: 0x06 gives SHA3-256, which lets
// the permutation be checked against an independent implementation.
std::array<std::uint8_t, 32> keccak_sponge256(std::span<const std::uint8_t> data, std::uint8_t domain);

}  // namespace korva
