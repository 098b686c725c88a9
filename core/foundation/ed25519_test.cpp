#include "core/foundation/ed25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva::ed25519 {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  const auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == N) << text;
  std::array<std::uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

struct Vector {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// The first three test vectors of RFC 8032, section 7.1.
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.seed);
    const Seed seed = from_hex<32>(v.seed);
    const Bytes message = *hex_decode(v.message);
    const PublicKey key = public_key_from_seed(seed);
    EXPECT_EQ(hex_lower(key), v.public_key);
    const Signature sig = sign(seed, message);
    EXPECT_EQ(hex_lower(sig), v.signature);
    EXPECT_TRUE(is_valid_public_key(key));
    EXPECT_TRUE(verify(key, sig, message));
  }
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  const auto& v = kVectors[2];
  const Seed seed = from_hex<32>(v.seed);
  const PublicKey key = from_hex<32>(v.public_key);
  const Bytes message = *hex_decode(v.message);
  const Signature sig = from_hex<64>(v.signature);

  Bytes other_message = message;
  other_message[1] ^= 0x01;
  EXPECT_FALSE(verify(key, sig, other_message));

  Signature other_sig = sig;
  other_sig[10] ^= 0x80;
  EXPECT_FALSE(verify(key, other_sig, message));

  // A valid key of someone else.
  const PublicKey other_key = from_hex<32>(kVectors[1].public_key);
  EXPECT_FALSE(verify(other_key, sig, message));

  // Wrong lengths are refused rather than read past.
  EXPECT_FALSE(verify(std::span(key).first(31), sig, message));
  EXPECT_FALSE(verify(key, std::span(sig).first(63), message));

  // The signature over the empty message does not hold for a message.
  EXPECT_FALSE(verify(public_key_from_seed(seed), from_hex<64>(kVectors[0].signature), message));
}

TEST(Ed25519, RefusesSignatureWithScalarAboveGroupOrder) {
  // Adding the group order L to S gives a second encoding of the same
  // signature; accepting it would let anyone alter a signed envelope's text.
  const auto& v = kVectors[0];
  Signature sig = from_hex<64>(v.signature);
  const auto order = from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify(from_hex<32>(v.public_key), sig, Bytes{}));
}

TEST(Ed25519, PointCheckTable) {
  struct Case {
    std::string_view key;
    bool valid;
    std::string_view why;
  };
  const Case cases[] = {
      {kVectors[0].public_key, true, "a real public key"},
      // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square modulo p, so no x
      // exists and these bytes name no point at all.
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "not on the curve"},
      // The neutral element: a key every signature could be forged for.
      {"0100000000000000000000000000000000000000000000000000000000000000", false, "small order"},
      // y = p: a non-canonical encoding (of y = 0, itself of small order).
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "non-canonical"},
  };
  // Keys found valid are remembered; the second round is answered from
  // there, and an invalid key must not become valid through it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(is_valid_public_key(*hex_decode(c.key)), c.valid) << c.why << " round " << round;
    }
  }
  // More valid keys than are remembered push the first one out; it is then
  // checked again and still found valid.
  for (std::uint8_t i = 0; i < 40; ++i) {
    Seed seed{};
    seed[0] = i;
    EXPECT_TRUE(is_valid_public_key(public_key_from_seed(seed)));
  }
  EXPECT_TRUE(is_valid_public_key(*hex_decode(kVectors[0].public_key)));
  EXPECT_FALSE(is_valid_public_key(Bytes(31, 0x11)));
  EXPECT_FALSE(is_valid_public_key(Bytes{}));
}

TEST(Ed25519, VerifyRefusesInvalidPointKey) {
  const Bytes off_curve = *hex_decode("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(verify(off_curve, from_hex<64>(kVectors[0].signature), Bytes{}));
}

}  // namespace
}  // namespace korva::ed25519
