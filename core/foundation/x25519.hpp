#pragma once
// X25519 key agreement (RFC 7748) over OpenSSL.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korva::x25519 {

using PrivateKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

// The public key of a 32-byte private key, clamped as the RFC says.
PublicKey public_key(const PrivateKey& private_key);

// The shared secret of our private key and the peer's public key. None when
// the peer's key is not 32 bytes or the result is all zero (a key of small
// order), which OpenSSL refuses to derive as RFC 7748 section 6.1 allows.
std::optional<SharedSecret> shared_secret(const PrivateKey& private_key, std::span<const std::uint8_t> peer);

}  // namespace korva::x25519
