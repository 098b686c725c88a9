#include "core/foundation/ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "core/foundation/fatal.hpp"

namespace korva::ed25519 {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL may be handed a null pointer for an empty span; give it a real
// address so no code path inside it has to care.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// libsodium is only used for the point check, which needs no secret state,
// but its documentation asks for sodium_init() before any call. A function
// local static makes the first call thread-safe.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) fatal("sodium_init");
}

PkeyPtr private_key(const Seed& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // Any 32 bytes are a valid seed, so a failure here means the library
  // itself is unusable (no memory, no provider).
  if (!key) fatal("ed25519 key");
  return key;
}

}  // namespace

PublicKey public_key_from_seed(const Seed& seed) {
  const PkeyPtr key = private_key(seed);
  PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    fatal("ed25519 public key");
  }
  return out;
}

Signature sign(const Seed& seed, std::span<const std::uint8_t> message) {
  const PkeyPtr key = private_key(seed);
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("ed25519 sign");
  Signature out{};
  std::size_t length = out.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, data_or_empty(message), message.size()) != 1 ||
      length != out.size()) {
    fatal("ed25519 sign");
  }
  return out;
}

bool is_valid_public_key(std::span<const std::uint8_t> key) {
  if (key.size() != crypto_core_ed25519_BYTES) return false;
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message) {
  if (signature.size() != std::tuple_size_v<Signature>) return false;
  if (!is_valid_public_key(key)) return false;
  const PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                          message.size()) == 1;
}

}  // namespace korva::ed25519
