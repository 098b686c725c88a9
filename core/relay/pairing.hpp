#pragma once
// The pieces of pairing a phone that both ends must compute alike: the
// pairing link in the QR code, the three link keys, the proof that the phone
// saw the code, and the passkey relying party taken from the page's address.

#include <span>
#include <string>
#include <string_view>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/x25519.hpp"
#include "core/relay/phone_link_state.hpp"

namespace korva {

// "<base>/korva/app/pair/#v1.<mb>.<code>.<X25519 public hex>.<Ed25519 public hex>"
std::string pairing_link(std::string_view base, std::string_view mb, std::string_view code,
                         const x25519::PublicKey& dh_public, const ed25519::PublicKey& sig_public);

struct LinkKeys {
  Key32 d2p{};
  Key32 p2d{};
  Key32 pair{};
};

// HKDF-SHA256 of the shared secret with the pairing code's bytes as the
// salt, expanded once per key with its own label.
LinkKeys derive_link_keys(const x25519::SharedSecret& secret, std::span<const std::uint8_t> code_bytes);

// The text the pairing proof covers: "pair|<mb>|<phoneDh>|<phoneSig>".
std::string pair_proof_text(std::string_view mb, std::string_view phone_dh, std::string_view phone_sig);

// HMAC-SHA256 under the pairing key over the proof text.
Key32 pair_proof(const Key32& pair_key, std::string_view mb, std::string_view phone_dh, std::string_view phone_sig);

// The passkey relying party of a pairing page's base address: its host
// (after "://", up to the first ":" or "/"), and its origin (scheme, host
// and port, without any path).
std::string pair_rp_id(std::string_view base);
std::string pair_origin(std::string_view base);

}  // namespace korva
