#pragma once
// Ed25519 (RFC 8032): keys and signatures made with OpenSSL, checked with
// libsodium, with the public-key point check that OpenSSL leaves out.

#include <array>
#include <cstdint>
#include <span>

namespace korva::ed25519 {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The public key that belongs to a 32-byte seed.
PublicKey public_key_from_seed(const Seed& seed);

// Deterministic signature of the message under the seed's key.
Signature sign(const Seed& seed, std::span<const std::uint8_t> message);

// True when the 32 bytes encode a point on the curve that can serve as a
// public key (OpenSSL itself accepts any 32 bytes).
bool is_valid_public_key(std::span<const std::uint8_t> key);

// Checks a signature; false for a key that is not a valid point.
bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message);

}  // namespace korva::ed25519
