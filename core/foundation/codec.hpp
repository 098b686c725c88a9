#pragma once
// Byte codecs that everything hashed, signed or stored rests on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

using Bytes = std::vector<std::uint8_t>;

// Views any text as the bytes it is made of.
std::span<const std::uint8_t> as_bytes(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// The raw 32-byte SHA-256 digest.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// HMAC of the message under the key with the named hash: "sha256", "sha384"
// or "sha512". Any other name gives the error "unknown hash " and the name.
std::expected<Bytes, std::string> hmac_bytes(std::string_view hash_name, std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> message);

// Two lower-case hex digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> data);

// Decodes hex of either letter case. None for an odd length, a byte outside
// ASCII or a pair that is not two hex digits; the empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// Decodes base64 in the standard or the URL-safe alphabet (both may appear in
// one text). Trailing '=' are removed first; leftover bits at the end are
// dropped. Any other character gives none.
std::optional<Bytes> base64_decode_any(std::string_view text);

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::span<const std::uint8_t> data);

// Base64 with the standard alphabet and '=' padding, as data addresses and
// hash sources take it.
std::string base64_encode(std::span<const std::uint8_t> data);

// True for exactly 8 characters of 0-9 and a-f (lower case only).
bool is_hex8(std::string_view text);

// True for exactly 64 hex characters of either case.
bool is_hex64(std::string_view text);

}  // namespace korva
