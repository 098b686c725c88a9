#include "core/foundation/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL takes the parameters as non-const pointers; an empty span gets a
// real address so no path inside it sees a null pointer.
void* param_data(std::span<const std::uint8_t> bytes) {
  static std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * 32) fatal("hkdf length");
  // The implementation is fetched once; a context is cheap next to that.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_data(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_data(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_data(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  // With a valid length these fail only when the library itself is broken.
  if (ctx == nullptr || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fatal("hkdf derive");
  return out;
}

}  // namespace korva
