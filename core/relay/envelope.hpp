#pragma once
// The sealed envelopes that carry every message between the service and a
// paired phone through the relay's mailbox. Each message is AES-256-GCM
// sealed under the key of its direction, and the additional data names the
// mailbox, the direction, the sequence number and the expiry, so a relay
// can neither move an envelope to another mailbox or direction nor change
// its number or its lifetime without the envelope failing to open.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/relay/phone_link_state.hpp"

namespace korva {

// The two directions as an envelope names them.
inline constexpr std::string_view kDirToPhone = "d2p";
inline constexpr std::string_view kDirFromPhone = "p2d";

// One envelope of the mailbox.
struct Envelope {
  std::string dir;        // "d2p" or "p2d"
  std::int64_t seq = 0;   // the sender's sequence number, from 1
  std::int64_t exp = 0;   // Unix seconds after which the message is void
  std::string nonce;      // unpadded base64url of 12 bytes
  std::string ct;         // unpadded base64url of the ciphertext and its tag

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// "v1|<mb>|<dir>|<seq>|<exp>", the numbers in decimal.
std::string envelope_aad(std::string_view mb, std::string_view dir, std::int64_t seq, std::int64_t exp);

// The envelope as the service writes it: compact, keys in the order dir,
// seq, exp, nonce, ct.
std::string envelope_text(const Envelope& envelope);
Json envelope_json(const Envelope& envelope);

// An object with the five members in any order (others ignored, a repeated
// one refused) or an array of the five values in order; none for anything
// else, a member of the wrong type included.
std::optional<Envelope> read_envelope(const Json& value);

// Seals the plain text under `key` with the 12-byte nonce. None only when
// the cipher library fails, which for a well-formed key it never does.
std::optional<Envelope> seal_envelope(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::string_view mb,
                                      std::string_view dir, std::int64_t seq, std::int64_t exp,
                                      std::string_view plain);

// The plain text of an envelope under `key`, with the additional data made
// from the envelope's own dir, seq and exp; none when the nonce is not 12
// bytes, the ciphertext does not decode, or the tag does not check.
std::optional<std::string> open_envelope(const Key32& key, std::string_view mb, const Envelope& envelope);

}  // namespace korva
