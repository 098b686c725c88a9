#pragma once
// ECDSA signature checks over P-256 with SHA-256, as WebAuthn passkeys make
// them: the key comes as a DER SubjectPublicKeyInfo, the signature as DER.
// Both are read strictly, because a key or a signature that two readers
// could take two ways is one an attacker can shape to pass one of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_pkey_st;

namespace korva::p256 {

// A public key that passed every check below; it can only be made by
// public_key_from_spki.
class PublicKey {
 public:
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;
  ~PublicKey();

  evp_pkey_st* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  explicit PublicKey(evp_pkey_st* key) : key_(key) {}
  friend std::optional<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der);

  std::unique_ptr<evp_pkey_st, Free> key_;
};

// The key of a DER SubjectPublicKeyInfo whose algorithm is id-ecPublicKey
// with the named curve P-256 (never explicit curve parameters), with nothing
// after the DER, holding a SEC 1 point of 65 bytes (uncompressed, 0x04) or
// 33 bytes (compressed, 0x02 or 0x03) that lies on the curve. None for
// anything else.
std::optional<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der);

// True when the bytes are exactly the DER form of an ECDSA signature: a
// SEQUENCE of two INTEGERs r and s in minimal form, each in 1 .. n-1 for the
// P-256 group order n, with nothing after it. High values of s are allowed:
// WebAuthn authenticators make them.
bool is_der_signature(std::span<const std::uint8_t> der);

// True when the DER signature holds for the message under the key (SHA-256
// of the message is what was signed). A signature that is_der_signature
// refuses never holds.
bool verify_sha256(const PublicKey& key, std::span<const std::uint8_t> der_signature,
                   std::span<const std::uint8_t> message);

}  // namespace korva::p256
