/*
 * Signs messages with ECDSA over P-256 and SHA-256, and reads the private scalar from PEM text.
 * The nonce is derived from the key and the digest as in RFC 6979, so the same input gives the
 * same signature and no random source is needed. p256_scalar_from_pem supplies the scalar;
 * es256_sign hashes the message, draws candidates from a NonceGenerator and computes r and s with
 * OpenSSL. The curve data is built once and shared by all calls, while everything else belongs to
 * a single call.
 */
#include "core/broker/exchanges/es256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/foundation/base64_standard.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

constexpr std::string_view kNotEcPem = "the private key is not an EC key in PEM form";
constexpr std::string_view kNotP256 = "not a P-256 key";
constexpr std::string_view kLibraryFailed = "the signing library failed";

// The order n of the P-256 group, big-endian.
constexpr P256Scalar kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                               0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// True when 1 <= value < n, compared as big-endian numbers of equal length.
bool in_scalar_range(const P256Scalar& value) {
  // Zero is ruled out first, since the comparison below would accept it as smaller than n.
  bool any = false;
  for (std::uint8_t b : value) any = any || b != 0;
  if (!any) return false;
  // The first byte that differs decides, as the most significant bytes come first. A value equal
  // to n runs through the loop and is refused.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != kOrder[i]) return value[i] < kOrder[i];
  }
  return false;
}

// Clears the number's memory before releasing it, which matters for the key, the nonce and its
// inverse.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Gives null when OpenSSL cannot allocate, so callers test the result. `secret` marks the number
// so that OpenSSL picks its constant-time routines where it has them.
BnPtr bn_from(std::span<const std::uint8_t> bytes, bool secret) {
  BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (bn && secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The curve and the Montgomery form of its order, made once and only read
// afterwards, so every signing thread may share them.
struct Curve {
  // A null group is the one sign that set-up failed; the other members may be used only after it
  // has been tested.
  EC_GROUP* group = nullptr;
  BIGNUM* order = nullptr;
  BN_MONT_CTX* order_mont = nullptr;
  BIGNUM* order_minus_two = nullptr;
};

const Curve& p256() {
  // C++ runs the initialiser of a local static once, even when several threads arrive together;
  // the others wait for it.
  static const Curve curve = [] {
    Curve c;
    c.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    c.order = BN_bin2bn(kOrder.data(), static_cast<int>(kOrder.size()), nullptr);
    // The exponent for the inversion in es256_sign; it becomes n - 2 in the condition below, after
    // the null tests.
    c.order_minus_two = BN_dup(c.order);
    BN_CTX* ctx = BN_CTX_new();
    c.order_mont = BN_MONT_CTX_new();
    if (c.group == nullptr || c.order == nullptr || c.order_minus_two == nullptr || ctx == nullptr ||
        c.order_mont == nullptr || BN_sub_word(c.order_minus_two, 2) != 1 ||
        BN_MONT_CTX_set(c.order_mont, c.order, ctx) != 1) {
      c.group = nullptr;  // leaked on purpose: a broken library is reported at each use
    }
    BN_CTX_free(ctx);
    return c;
  }();
  return curve;
}

P256Scalar hmac256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  P256Scalar out{};
  const auto mac = hmac_bytes("sha256", key, message);
  if (mac && mac->size() == out.size()) std::copy(mac->begin(), mac->end(), out.begin());
  return out;
}

// The HMAC-SHA256 generator of RFC 6979 section 3.2 for a 256-bit order and
// a 256-bit hash: bits2int and int2octets are plain big-endian copies, and
// bits2octets is the digest reduced once below n.
class NonceGenerator {
 public:
  NonceGenerator(const P256Scalar& x, std::span<const std::uint8_t, 32> digest) {
    P256Scalar h = {};
    std::copy(digest.begin(), digest.end(), h.begin());
    // The digest can be n or larger, as it may take any 256-bit value; n + 5, for example, becomes
    // 5.
    if (!less_than_order(h)) subtract_order(h);
    v_.fill(0x01);
    k_.fill(0x00);
    // Two rounds that differ in the separator byte. The 97 bytes hold V at 0, the separator at 32,
    // the private scalar at 33 and the reduced digest at 65. K must be renewed before V, because V
    // is computed with the new K.
    for (std::uint8_t separator : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
      std::array<std::uint8_t, 32 + 1 + 32 + 32> seed{};
      std::copy(v_.begin(), v_.end(), seed.begin());
      seed[32] = separator;
      std::copy(x.begin(), x.end(), seed.begin() + 33);
      std::copy(h.begin(), h.end(), seed.begin() + 65);
      k_ = hmac256(k_, seed);
      v_ = hmac256(k_, v_);
      // The seed contains the private scalar; OPENSSL_cleanse is a wipe the compiler does not
      // optimise away.
      OPENSSL_cleanse(seed.data(), seed.size());
    }
  }
  // K and V determine the nonces, and one known nonce together with its signature reveals the
  // private key.
  ~NonceGenerator() {
    OPENSSL_cleanse(v_.data(), v_.size());
    OPENSSL_cleanse(k_.data(), k_.size());
  }

  // The next candidate in [1, n-1].
  P256Scalar next() {
    for (;;) {
      // The first candidate comes straight from the seeded state. Each later one, whether the last
      // was out of range or the caller asked again, first mixes a zero byte into K and V, so the
      // sequence moves on.
      if (!first_) {
        std::array<std::uint8_t, 33> retry{};
        std::copy(v_.begin(), v_.end(), retry.begin());
        retry[32] = 0x00;
        k_ = hmac256(k_, retry);
        v_ = hmac256(k_, v_);
      }
      first_ = false;
      v_ = hmac256(k_, v_);
      if (in_scalar_range(v_)) return v_;
    }
  }

 private:
  // Unlike in_scalar_range this accepts zero, which is a valid digest value.
  static bool less_than_order(const P256Scalar& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != kOrder[i]) return value[i] < kOrder[i];
    }
    return false;
  }
  // value - n, for a value in [n, 2^256): one subtraction suffices.
  static void subtract_order(P256Scalar& value) {
    // Works from the last byte up. If that byte is 0x10, then 16 - 81 gives -65: 191 is stored and
    // 1 is borrowed from the next byte.
    int borrow = 0;
    for (std::size_t i = value.size(); i-- > 0;) {
      const int d = static_cast<int>(value[i]) - static_cast<int>(kOrder[i]) - borrow;
      borrow = d < 0 ? 1 : 0;
      value[i] = static_cast<std::uint8_t>(d + (borrow << 8));
    }
  }

  P256Scalar v_{};
  P256Scalar k_{};
  bool first_ = true;
};

}  // namespace

std::expected<P256Scalar, std::string> p256_scalar_from_pem(std::string_view pem) {
  std::string joined;
  std::size_t start = 0;
  // With `<=`, text ending in a newline gives one last empty line, which adds nothing; start then
  // passes the size and the loop ends.
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    const std::string_view line = pem.substr(start, end - start);
    if (!line.starts_with("-----")) joined += trim_white_space(line);
    start = end + 1;
  }
  std::optional<Bytes> der = base64_standard_decode(joined);
  if (!der) return std::unexpected(std::string(kNotEcPem));
  constexpr std::array<std::uint8_t, 5> kMarker = {0x02, 0x01, 0x01, 0x04, 0x20};
  // The bound keeps the marker and the 32 bytes after it inside the data, so shorter or empty data
  // skips the loop. The first match decides: if its scalar is out of range, no later match is
  // tried.
  for (std::size_t i = 0; i + kMarker.size() + 32 <= der->size(); ++i) {
    if (!std::equal(kMarker.begin(), kMarker.end(), der->begin() + static_cast<std::ptrdiff_t>(i))) continue;
    P256Scalar scalar{};
    std::copy_n(der->begin() + static_cast<std::ptrdiff_t>(i + kMarker.size()), 32, scalar.begin());
    OPENSSL_cleanse(der->data(), der->size());
    if (!in_scalar_range(scalar)) return std::unexpected(std::string(kNotP256));
    return scalar;
  }
  OPENSSL_cleanse(der->data(), der->size());
  return std::unexpected(std::string(kNotEcPem));
}

// Gives only the first candidate, from a fresh generator. es256_sign keeps its own generator, as
// it may need further ones.
P256Scalar rfc6979_nonce(const P256Scalar& private_scalar, std::span<const std::uint8_t, 32> digest) {
  NonceGenerator generator(private_scalar, digest);
  return generator.next();
}

// Returns r and then s, 32 big-endian bytes each. The scalar must already lie in [1, n-1], as
// p256_scalar_from_pem delivers it.
std::expected<Es256Signature, std::string> es256_sign(const P256Scalar& private_scalar,
                                                      std::span<const std::uint8_t> message) {
  const Curve& curve = p256();
  const std::string failed(kLibraryFailed);
  if (curve.group == nullptr) return std::unexpected(failed);
  const std::array<std::uint8_t, 32> digest = sha256(message);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(curve.group));
  BnPtr d = bn_from(private_scalar, true);
  BnPtr z = bn_from(digest, false);
  BnPtr x(BN_new()), r(BN_new()), s(BN_new()), k_inverse(BN_new()), sum(BN_new());
  if (!ctx || !point || !d || !z || !x || !r || !s || !k_inverse || !sum) return std::unexpected(failed);
  // The inverse and the sum both depend on secrets, so they get the same flag as d and k.
  BN_set_flags(k_inverse.get(), BN_FLG_CONSTTIME);
  BN_set_flags(sum.get(), BN_FLG_CONSTTIME);

  NonceGenerator generator(private_scalar, digest);
  for (;;) {
    P256Scalar k_bytes = generator.next();
    BnPtr k = bn_from(k_bytes, true);
    OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
    if (!k) return std::unexpected(failed);
    // r = x(kG) mod n.
    if (EC_POINT_mul(curve.group, point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(curve.group, point.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), curve.order, ctx.get()) != 1) {
      return std::unexpected(failed);
    }
    // With r zero the private key would drop out of s, so the next nonce is taken.
    if (BN_is_zero(r.get())) continue;
    // k^-1 = k^(n-2) mod n (Fermat), in constant time; then
    // s = k^-1 (z + r d) mod n.
    if (BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), curve.order_minus_two, curve.order, ctx.get(),
                                  curve.order_mont) != 1 ||
        BN_mod_mul(sum.get(), r.get(), d.get(), curve.order, ctx.get()) != 1 ||
        BN_mod_add(sum.get(), sum.get(), z.get(), curve.order, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), k_inverse.get(), sum.get(), curve.order, ctx.get()) != 1) {
      return std::unexpected(failed);
    }
    // Verifying needs the inverse of s, and zero has none.
    if (BN_is_zero(s.get())) continue;
    Es256Signature out{};
    // Pads on the left with zeros, so a value that fits in 31 bytes still fills its 32 and s
    // starts at offset 32.
    if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32) {
      return std::unexpected(failed);
    }
    return out;
  }
}

}  // namespace korva
