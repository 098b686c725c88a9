#include "core/foundation/x25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/foundation/fatal.hpp"

namespace korva::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

PkeyPtr private_pkey(const PrivateKey& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  // Any 32 bytes make a private key (they are clamped), so a failure means
  // the library itself cannot work.
  if (!key) fatal("x25519 key");
  return key;
}

}  // namespace

PublicKey public_key(const PrivateKey& private_key) {
  const PkeyPtr key = private_pkey(private_key);
  PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    fatal("x25519 public key");
  }
  return out;
}

std::optional<SharedSecret> shared_secret(const PrivateKey& private_key, std::span<const std::uint8_t> peer) {
  if (peer.size() != std::tuple_size_v<PublicKey>) return std::nullopt;
  const PkeyPtr ours = private_pkey(private_key);
  const PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) return std::nullopt;
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return std::nullopt;
  }
  SharedSecret out{};
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
  // OpenSSL already refuses an all-zero result; the check here keeps that
  // promise whatever the library version does.
  bool all_zero = true;
  for (std::uint8_t byte : out) all_zero = all_zero && byte == 0;
  if (all_zero) return std::nullopt;
  return out;
}

}  // namespace korva::x25519
