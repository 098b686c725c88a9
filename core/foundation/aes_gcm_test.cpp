/*
 * Checks sealing against published vectors, then checks that a sealed value no longer opens once
 * the key, nonce, associated data, any one byte or the length has changed.
 */
#include "core/foundation/aes_gcm.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

// Malformed hex makes value() throw, so a mistyped vector fails the test instead of passing as
// empty.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

struct GcmVector {
  std::string_view key, nonce, aad, plain, sealed;
};

// Test cases 13, 14 and 16 of McGrew and Viega's published GCM test vectors.
constexpr GcmVector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, SealsAndOpensThePublishedVectors) {
  for (const GcmVector& v : kVectors) {
    // Kept as named locals because the spans below only view these bytes.
    const Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad), plain = hex(v.plain);
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
    const auto sealed = aes256gcm_seal(k, n, aad, plain);
    ASSERT_TRUE(sealed);
    // The same key, nonce and input give the same output in GCM, so ciphertext and tag can be
    // compared exactly.
    EXPECT_EQ(hex_lower(*sealed), v.sealed);
    const auto opened = aes256gcm_open(k, n, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(AesGcmTest, RefusesAnyChangeOfValueKeyNonceOrLabel) {
  const Bytes key(32, 7), other_key(32, 8), nonce(12, 1), other_nonce(12, 2);
  const Bytes aad = {'l', 'a', 'b'}, other_aad = {'l', 'a', 'c'};
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  const std::span<const std::uint8_t, 32> k(key.data(), 32), k2(other_key.data(), 32);
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12), n2(other_nonce.data(), 12);
  const Bytes sealed = aes256gcm_seal(k, n, aad, plain).value();
  EXPECT_FALSE(aes256gcm_open(k2, n, aad, sealed));
  EXPECT_FALSE(aes256gcm_open(k, n2, aad, sealed));
  EXPECT_FALSE(aes256gcm_open(k, n, other_aad, sealed));
  // Sealing 6 bytes gives 22, so the loop flips one bit in each of the 6 ciphertext bytes and then
  // in each of the 16 tag bytes.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_open(k, n, aad, flipped)) << "byte " << i;
  }
  // Fifteen bytes cannot hold a tag and are refused by length alone. With 21 bytes the length
  // passes, but the split moves: 5 bytes count as ciphertext and the sixth is read as the start of
  // the tag, so the tag check refuses it.
  EXPECT_FALSE(aes256gcm_open(k, n, aad, std::span(sealed).first(15)));
  EXPECT_FALSE(aes256gcm_open(k, n, aad, std::span(sealed).first(sealed.size() - 1)));
}

}  // namespace
}  // namespace korva
