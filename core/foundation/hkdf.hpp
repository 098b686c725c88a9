#pragma once
// HKDF with SHA-256 (RFC 5869) over OpenSSL: extract with the salt, then
// expand with the info label to the length asked for.

#include <cstddef>
#include <span>

#include "core/foundation/codec.hpp"

namespace korva {

// `length` bytes of output keying material; at most 255 * 32 bytes can be
// asked for (more is a programming error and fatal).
Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, std::size_t length);

}  // namespace korva
