#pragma once
// AES-256-GCM sealing of small values: the key vault's per-user protection
// and the phone's envelopes use the same cipher through these two calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/foundation/codec.hpp"

namespace korva {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// The ciphertext of `plain` followed by the 16-byte tag that covers it and
// `aad`. The nonce must never repeat under one key; the callers draw it from
// the random source. None only when the cipher library fails.
std::optional<Bytes> aes256gcm_seal(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain);

// The plain bytes of a sealed value (ciphertext, then tag); none when it is
// shorter than a tag or the tag does not check against the key, nonce and
// `aad`. Nothing of a value that fails the check is ever handed out.
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace korva
