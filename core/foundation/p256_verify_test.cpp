/*
 * Tests the strict reading of P-256 keys and DER signatures, and the verification built on both. A
 * published key and signature give the accepted case; nearly every refused input is derived from
 * them by one small change, so a refusal points at the rule that change breaks. Key cases go
 * through public_key_from_spki alone, while signature cases go through is_der_signature and
 * verify_sha256 together, with a key known to be good.
 */
#include "core/foundation/p256_verify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva::p256 {
namespace {

// RFC 6979 appendix A.2.5: the P-256 key and the signature of "sample" with
// SHA-256, the key as a SubjectPublicKeyInfo in both point forms.
constexpr std::string_view kSpkiUncompressed =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+"
    "n1F3o8KU1EYimQ==";
constexpr std::string_view kSpkiCompressed =
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Y=";
// r and s both start with a byte of 0x80 or more (0xef and 0xf7). As DER INTEGERs they need a
// leading 00, or they would read as negative; the tests add it by hand.
constexpr std::string_view kR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr std::string_view kS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
// n - s: the same signature with its low s.
constexpr std::string_view kLowS = "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9";
// The group order n, the first value too large for r or s.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// The same key with the curve's parameters written out, a key on secp256k1
// and one on P-384: each a valid SubjectPublicKeyInfo that is not a P-256 key
// named by its curve.
constexpr std::string_view kSpkiExplicitCurve =
    "MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAAAAAAAAAAAAAA////////////////MFsEIP////8AAAAB"
    "AAAAAAAAAAAAAAAA///////////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSdNgiG5wSTamZ44ROdJreBn36Q"
    "BEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA////"
    "//////+85vqtpxeehPO5ysL8YyVRAgEBA0IABGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwt"
    "fp9Rd6PClNRGIpk=";
constexpr std::string_view kSpkiSecp256k1 =
    "MFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAEeV2MqAuQuqWLf5HWsbG2hNYMK2UwaIGC+qrtK8s4G8VGfo7q22VPiTdA4QjAcQ+5ZnlS4qW1vvSu"
    "KWt6MFGjKA==";
constexpr std::string_view kSpkiP384 =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEbiFT7y1uGiWw1U0yeya3JSW10snF6m1j2rdNcroX+PzzUYN4yDk2bZa/N+GsiHspghEKmOBXDdfV"
    "z8ux8PW4iShecOXj6pGqkT9hebSDaKK5B4nR3fTyD6b/QOyADtZ3";
// An Ed25519 key (RFC 8032 test 1) as a SubjectPublicKeyInfo.
constexpr std::string_view kSpkiEd25519 = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// This and hex() dereference the decoded result unchecked, so they may only be given well-formed
// text such as the constants here.
Bytes b64(std::string_view text) { return *base64_decode_any(text); }
Bytes hex(std::string_view text) { return *hex_decode(text); }

const Bytes kMessage = [] {
  const std::string_view sample = "sample";
  return Bytes(sample.begin(), sample.end());
}();

// DER of SEQUENCE { INTEGER r, INTEGER s } from the hex of the two contents
// exactly as given (no padding added).
Bytes der_sig(std::string_view r_content, std::string_view s_content) {
  // The contents are taken as they come so that a test can build wrong encodings, such as a
  // needless zero or a missing one.
  const Bytes r = hex(r_content);
  const Bytes s = hex(s_content);
  // The 4 counts the tag and length bytes of the two INTEGERs: with 33-byte contents the sequence
  // length is 4 + 33 + 33 = 70, or 0x46. The lengths are written in short form, so the sum must
  // stay at 127 or below.
  Bytes out = {0x30, static_cast<std::uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<std::uint8_t>(r.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

const Bytes kSignature = der_sig("00" + std::string(kR), "00" + std::string(kS));

TEST(P256Verify, Rfc6979SampleHoldsUnderBothPointForms) {
  EXPECT_EQ(hex_lower(kSignature),
            "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d657c41d436c7a1b6"
            "e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  for (std::string_view spki : {kSpkiUncompressed, kSpkiCompressed}) {
    SCOPED_TRACE(spki);
    const auto key = public_key_from_spki(b64(spki));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(is_der_signature(kSignature));
    EXPECT_TRUE(verify_sha256(*key, kSignature, kMessage));
    // WebAuthn authenticators make high and low s alike; both hold.
    EXPECT_TRUE(verify_sha256(*key, der_sig("00" + std::string(kR), kLowS), kMessage));

    Bytes other_message = kMessage;
    // Turns "sample" into "sampld", a change of a single bit.
    other_message.back() ^= 1;
    EXPECT_FALSE(verify_sha256(*key, kSignature, other_message));
    Bytes other_signature = kSignature;
    // Five bytes come before the value of r (30 46 02 21 00), so index 10 lies inside r. The
    // result is still strict DER with r in range, and the refusal has to come from the signature
    // mathematics.
    other_signature[10] ^= 1;
    EXPECT_FALSE(verify_sha256(*key, other_signature, kMessage));
  }
}

// The cases down to the compressed length with the uncompressed tag break the fixed header, total
// length or form byte, and are refused before OpenSSL sees them. The point off the curve and the
// two bad x values keep a correct layout, so they test the import and the check after it.
TEST(P256Verify, RefusesEveryKeyThatIsNotANamedP256Point) {
  const Bytes good = b64(kSpkiUncompressed);
  const Bytes good_compressed = b64(kSpkiCompressed);
  // Takes the bytes by value, so each case changes its own copy and the good key stays intact.
  // Index 26 in the cases is the point's form byte, right after the 26-byte header.
  const auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated = good;
  truncated.pop_back();
  // A long-form length for the outer SEQUENCE: the same key, not DER.
  Bytes long_length = {0x30, 0x81, 0x59};
  // Skips the original two bytes, 30 59, which the three-byte long form replaces.
  long_length.insert(long_length.end(), good.begin() + 2, good.end());

  const struct {
    const char* what;
    Bytes der;
  } cases[] = {
      {"explicit curve parameters", b64(kSpkiExplicitCurve)},
      {"secp256k1", b64(kSpkiSecp256k1)},
      {"P-384", b64(kSpkiP384)},
      {"Ed25519", b64(kSpkiEd25519)},
      {"a byte after the DER", trailing},
      {"one byte short", truncated},
      {"long-form length", long_length},
      {"hybrid point form", with(good, 26, 0x06)},
      {"uncompressed length with the compressed tag", with(good, 26, 0x02)},
      {"compressed length with the uncompressed tag", with(good_compressed, 26, 0x04)},
      {"point off the curve", with(good, good.size() - 1, good.back() ^ 1)},
      {"x not below the field prime", [&] {
         Bytes bytes = good;
         // x fills bytes 27 to 58: after the 26-byte header and the form byte, 32 bytes long. All
         // ones is 2^256 - 1, which is above the field prime.
         std::fill(bytes.begin() + 27, bytes.begin() + 59, 0xff);
         return bytes;
       }()},
      {"compressed x with no point on the curve", [&] {
         // x = 1 gives x^3 - 3x + b with no square root modulo p.
         Bytes bytes = good_compressed;
         std::fill(bytes.begin() + 27, bytes.end(), 0);
         bytes.back() = 1;
         return bytes;
       }()},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(public_key_from_spki(c.der).has_value());
  }
}

// The cases cover two separate rules. Some are not the one DER encoding of their value; others,
// such as zero, the order itself or 01 put before r, are proper DER whose number lies outside 1 to
// n-1.
TEST(P256Verify, AcceptsOnlyStrictDerWithScalarsInRange) {
  const std::string r = "00" + std::string(kR);
  const std::string s = "00" + std::string(kS);
  Bytes trailing = kSignature;
  trailing.push_back(0);
  // 0x81 announces one length byte, and 0x46 is the same 70 that the short form holds.
  Bytes long_length = {0x30, 0x81, 0x46};
  long_length.insert(long_length.end(), kSignature.begin() + 2, kSignature.end());
  Bytes set_tag = kSignature;
  set_tag[0] = 0x31;
  Bytes short_sequence = kSignature;
  // 69 in place of 70, so the last byte of s falls outside the sequence.
  short_sequence[1] = 0x45;

  const struct {
    const char* what;
    Bytes der;
  } cases[] = {
      {"a byte after the DER", trailing},
      {"long-form length", long_length},
      {"SET in place of SEQUENCE", set_tag},
      {"sequence length one short", short_sequence},
      {"r padded with a needless zero", der_sig("00" + r, s)},
      {"r negative (high bit without its zero)", der_sig(kR, s)},
      {"r zero", der_sig("00", s)},
      {"s zero", der_sig(r, "00")},
      {"r equal to the order", der_sig("00" + std::string(kOrder), s)},
      {"s equal to the order", der_sig(r, "00" + std::string(kOrder))},
      {"r of 33 significant bytes", der_sig("01" + std::string(kR), s)},
      {"one integer only", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}},
      {"empty", Bytes{}},
  };
  // A good key, so that a false result from verify_sha256 below can only be due to the signature.
  const auto key = public_key_from_spki(b64(kSpkiUncompressed));
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(is_der_signature(c.der));
    EXPECT_FALSE(verify_sha256(*key, c.der, kMessage));
  }
  // The edges of the range are in it.
  EXPECT_TRUE(is_der_signature(der_sig("01", "01")));
  // s is n - 1: kOrder with its last byte lowered from 0x51 to 0x50, after the 00 that keeps it
  // positive.
  EXPECT_TRUE(is_der_signature(der_sig(r, "00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550")));
}

}  // namespace
}  // namespace korva::p256
