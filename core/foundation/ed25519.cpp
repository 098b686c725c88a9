#include "core/foundation/ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>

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

// libsodium does the checks, which need no secret state, but its
// documentation asks for sodium_init() before any call. A function local
// static makes the first call thread-safe.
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

namespace {

// The point check multiplies by the group order, which costs about as much
// as the signature check itself. The same few keys (an owner's, a paired
// phone's) are checked again and again, and whether 32 bytes are a valid
// point never changes, so the last keys found valid are remembered.
class ValidKeys {
 public:
  bool contains(std::span<const std::uint8_t, 32> key) {
    const std::lock_guard lock(mutex_);
    return std::any_of(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [&](const PublicKey& k) { return std::equal(k.begin(), k.end(), key.begin()); });
  }
  void add(std::span<const std::uint8_t, 32> key) {
    const std::lock_guard lock(mutex_);
    std::copy(key.begin(), key.end(), keys_[next_].begin());
    next_ = (next_ + 1) % keys_.size();
    count_ = std::min(count_ + 1, keys_.size());
  }

 private:
  std::mutex mutex_;
  std::array<PublicKey, 16> keys_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

ValidKeys& valid_keys() {
  static ValidKeys keys;
  return keys;
}

}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t> key) {
  if (key.size() != crypto_core_ed25519_BYTES) return false;
  const std::span<const std::uint8_t, 32> fixed(key.data(), 32);
  if (valid_keys().contains(fixed)) return true;
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
  valid_keys().add(fixed);
  return true;
}

// libsodium's check refuses an S at or above the group order, a key or R of
// small order and a non-canonical key, and then compares [S]B - [k]A with R
// byte for byte, as RFC 8032 does. It takes about half the time of OpenSSL's.
bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message) {
  if (signature.size() != std::tuple_size_v<Signature>) return false;
  if (!is_valid_public_key(key)) return false;
  return crypto_sign_verify_detached(signature.data(), data_or_empty(message), message.size(),
                                     key.data()) == 0;
}

}  // namespace korva::ed25519
