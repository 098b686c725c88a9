/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. Both directions keep
 * one order: cipher, nonce length, key and nonce, associated data, text, final step. Sealing
 * fetches the tag after the final step and appends it, while opening must hand over the expected
 * tag before it, because that step does the check. Each call makes its own context, so calls share
 * no state.
 */
#include "core/foundation/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace korva {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The library counts lengths in int; longer inputs are refused rather than
// cut.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::optional<Bytes> aes256gcm_seal(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
  if (!fits_int(aad.size()) || !fits_int(plain.size())) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The cipher is chosen without a key first, so that the nonce length is settled before the
  // second init loads the key and nonce.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int n = 0;
  // A null output buffer marks the input as associated data, which the tag covers but which is not
  // encrypted. It has to go in before the text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // Room for text and tag together: 6 plain bytes give 22, with the tag at offset 6.
  Bytes out(plain.size() + kAesGcmTagSize);
  int written = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int last = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
  // GCM ciphertext is as long as its plain text, and the tag's offset below relies on that.
  if (static_cast<std::size_t>(written + last) != plain.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                    std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  // The length check comes first because the subtraction below would wrap on a shorter input.
  // Exactly 16 bytes is valid: a tag over empty text.
  if (sealed.size() < kAesGcmTagSize || !fits_int(aad.size()) || !fits_int(sealed.size())) return std::nullopt;
  const std::size_t cipher_size = sealed.size() - kAesGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // Filled before the tag has been checked, so it stays local until the final step succeeds.
  Bytes out(cipher_size);
  int written = 0;
  if (cipher_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(cipher_size)) != 1) {
    return std::nullopt;
  }
  // The library reads the expected tag from a writable buffer.
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(cipher_size), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) != 1) {
    return std::nullopt;
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    // The plain bytes of a value whose tag fails are not to be trusted or
    // kept, not even in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace korva
