/*
 * Pins hkdf_sha256 to known answers from RFC 5869, compared as lowercase hex.
 */
#include "core/foundation/hkdf.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(HkdfTest, Rfc5869CaseOne) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex_decode("000102030405060708090a0b0c").value();
  const Bytes info = hex_decode("f0f1f2f3f4f5f6f7f8f9").value();
  // 42 bytes need two SHA-256 blocks, 32 + 10, so both chaining and truncation of the last block
  // are covered.
  EXPECT_EQ(hex_lower(hkdf_sha256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HkdfTest, Rfc5869CaseThreeWithoutSaltOrInfo) {
  const Bytes ikm(22, 0x0b);
  // Empty spans reach OpenSSL as a real address with size 0, through param_data.
  EXPECT_EQ(hex_lower(hkdf_sha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace korva
