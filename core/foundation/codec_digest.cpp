// The digests of codec.hpp, apart from the plain byte codecs so that a
// program which only reads hex and base64 (the hook bridge) links no
// cryptography library.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "core/foundation/codec.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {

namespace {

// The SHA-256 implementation, fetched from the provider once for the life of
// the process: looking it up again by name on every digest costs more than
// hashing a short text. It is never freed; the library keeps it alive until
// it shuts down itself.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest context per thread, initialised afresh for each digest.
EVP_MD_CTX* thread_md_ctx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  const EVP_MD* md = sha256_md();
  EVP_MD_CTX* ctx = thread_md_ctx();
  // These only fail when the library itself is broken (no memory, no
  // provider); nothing hashed here can be trusted after that.
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 ||
      length != digest.size()) {
    fatal("sha256");
  }
  return digest;
}

std::expected<Bytes, std::string> hmac_bytes(std::string_view hash_name, std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> message) {
  const char* digest = nullptr;
  if (hash_name == "sha256") {
    digest = "SHA256";
  } else if (hash_name == "sha384") {
    digest = "SHA384";
  } else if (hash_name == "sha512") {
    digest = "SHA512";
  } else {
    return std::unexpected("unknown hash " + std::string(hash_name));
  }
  // The MAC implementation is fetched once; a context is cheap next to that.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct CtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  const std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  // As with the digest, these fail only when the library itself is broken.
  if (ctx == nullptr || EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    fatal("hmac");
  }
  out.resize(length);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  const auto digest = sha256(data);
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace korva
