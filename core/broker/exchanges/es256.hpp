#pragma once
// ECDSA over P-256 with SHA-256 (JSON Web Signature ES256) with the nonce
// derived from the key and the message as RFC 6979 section 3.2 gives it, so
// a signature never depends on the quality of a random source. OpenSSL 3.0
// has no deterministic ECDSA; its big-number and curve functions do the
// arithmetic here, with every secret number marked for constant-time use.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korva {

using P256Scalar = std::array<std::uint8_t, 32>;
// r then s, 32 big-endian bytes each.
using Es256Signature = std::array<std::uint8_t, 64>;

// The private scalar of an EC key in PEM form (SEC 1 "EC PRIVATE KEY" or
// PKCS #8 "PRIVATE KEY"): the lines that do not start with "-----" are
// trimmed, joined and decoded as standard base64, and the 32 bytes after the
// first 02 01 01 04 20 (an EC private key's version and key fields) that has
// 32 bytes after it are the scalar. Errors: "the private key is not an EC key
// in PEM form", or "not a P-256 key" for zero or a number not below the
// group's order.
std::expected<P256Scalar, std::string> p256_scalar_from_pem(std::string_view pem);

// The deterministic nonce k of RFC 6979 section 3.2 for the private scalar
// and the SHA-256 digest of the message, as 32 big-endian bytes: the first
// candidate in [1, n-1] (the one the signature uses unless it gives r or s
// of zero).
P256Scalar rfc6979_nonce(const P256Scalar& private_scalar, std::span<const std::uint8_t, 32> digest);

// The signature of the message under the scalar (which must be valid, as
// p256_scalar_from_pem gives it). An error only when the library fails.
std::expected<Es256Signature, std::string> es256_sign(const P256Scalar& private_scalar,
                                                      std::span<const std::uint8_t> message);

}  // namespace korva
