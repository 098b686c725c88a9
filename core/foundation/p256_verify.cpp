#include "core/foundation/p256_verify.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korva::p256 {
namespace {

// DER is one encoding per value, so a SubjectPublicKeyInfo for a P-256 key
// named by its curve can only begin with these bytes: the outer SEQUENCE,
// the AlgorithmIdentifier (id-ecPublicKey 1.2.840.10045.2.1, prime256v1
// 1.2.840.10045.3.1.7) and the BIT STRING header with no unused bits. Only
// the lengths differ between the two point forms.
constexpr std::array<std::uint8_t, 26> kSpkiUncompressed = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::array<std::uint8_t, 26> kSpkiCompressed = {
    0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00};
constexpr std::size_t kUncompressedPoint = 65;
constexpr std::size_t kCompressedPoint = 33;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct DerFree {
  void operator()(unsigned char* der) const { OPENSSL_free(der); }
};

bool has_prefix(std::span<const std::uint8_t> der, std::span<const std::uint8_t> prefix) {
  return der.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), der.begin());
}

// The point's form must match its length: OpenSSL would also take the
// hybrid form (0x06, 0x07), which the key's format does not allow.
bool has_p256_layout(std::span<const std::uint8_t> der) {
  if (der.size() == kSpkiUncompressed.size() + kUncompressedPoint && has_prefix(der, kSpkiUncompressed)) {
    return der[kSpkiUncompressed.size()] == 0x04;
  }
  if (der.size() == kSpkiCompressed.size() + kCompressedPoint && has_prefix(der, kSpkiCompressed)) {
    const std::uint8_t form = der[kSpkiCompressed.size()];
    return form == 0x02 || form == 0x03;
  }
  return false;
}

bool in_scalar_range(const BIGNUM* value) {
  static const BIGNUM* const order = BN_bin2bn(kOrder.data(), static_cast<int>(kOrder.size()), nullptr);
  if (order == nullptr) return false;
  return !BN_is_negative(value) && !BN_is_zero(value) && BN_cmp(value, order) < 0;
}

// OpenSSL may be handed a null pointer for an empty span; give it a real
// address so no code path inside it has to care.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// The checks here refuse hostile input as a matter of course; what OpenSSL
// put in this thread's error queue on the way must not surface later as the
// text of some unrelated failure.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

}  // namespace

void PublicKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

PublicKey::~PublicKey() = default;

std::optional<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der) {
  const ClearErrorsOnExit clear;
  if (!has_p256_layout(der)) return std::nullopt;
  // The layout check has read the whole DER: with the algorithm and curve
  // fixed, what is left is the SEC 1 point. It is imported directly, which
  // costs a fifth of what OpenSSL's general SubjectPublicKeyInfo decoder
  // does, and this runs once for every passkey answer.
  const std::span<const std::uint8_t> point = der.subspan(kSpkiUncompressed.size());
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> import(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* imported = nullptr;
  if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
      EVP_PKEY_fromdata(import.get(), &imported, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return std::nullopt;
  }
  PublicKey key(imported);
  // Importing refuses points off the curve and x or y beyond the field; the
  // quick check says so in as many words and refuses the point at infinity.
  // P-256 has cofactor 1, so a point on the curve is in the group and the
  // slow check (a multiplication by the order) would add nothing.
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_public_check_quick(ctx.get()) != 1) return std::nullopt;
  return key;
}

bool is_der_signature(std::span<const std::uint8_t> der) {
  const ClearErrorsOnExit clear;
  const unsigned char* at = der.data();
  const std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
  if (!sig || at != der.data() + der.size()) return false;
  // OpenSSL's reader takes more than DER (long length forms, padded or
  // negative integers read as their magnitude); DER has one encoding per
  // value, so writing the value back must give the same bytes.
  unsigned char* written = nullptr;
  const int written_length = i2d_ECDSA_SIG(sig.get(), &written);
  const std::unique_ptr<unsigned char, DerFree> owned(written);
  if (written_length <= 0 || static_cast<std::size_t>(written_length) != der.size() ||
      std::memcmp(written, der.data(), der.size()) != 0) {
    return false;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return r != nullptr && s != nullptr && in_scalar_range(r) && in_scalar_range(s);
}

bool verify_sha256(const PublicKey& key, std::span<const std::uint8_t> der_signature,
                   std::span<const std::uint8_t> message) {
  const ClearErrorsOnExit clear;
  if (key.get() == nullptr || !is_der_signature(der_signature)) return false;
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), data_or_empty(message),
                          message.size()) == 1;
}

}  // namespace korva::p256
