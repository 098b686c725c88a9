/*
 * Checks X25519 key agreement against fixed vectors and against peer keys that must be refused.
 * Keys and expected results are written as hex; key_of turns the inputs into arrays, and hex_lower
 * turns results back for comparison. The secret is derived from both sides, so the two must match
 * each other as well as the expected value.
 */
#include "core/foundation/x25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

std::array<std::uint8_t, 32> key_of(std::string_view hex) {
  const Bytes bytes = hex_decode(hex).value();
  std::array<std::uint8_t, 32> key{};
  // The copy has no bounds check, so the hex must decode to at most 32 bytes; a shorter value
  // would leave zeros at the end.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 7748 section 6.1.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519Test, PublishedVectorFromBothSides) {
  EXPECT_EQ(hex_lower(x25519::public_key(key_of(kAlicePrivate))), kAlicePublic);
  EXPECT_EQ(hex_lower(x25519::public_key(key_of(kBobPrivate))), kBobPublic);
  const auto alice = x25519::shared_secret(key_of(kAlicePrivate), key_of(kBobPublic));
  const auto bob = x25519::shared_secret(key_of(kBobPrivate), key_of(kAlicePublic));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex_lower(*alice), kShared);
  EXPECT_EQ(*alice, *bob);
}

TEST(X25519Test, RefusesPeerKeysThatCannotAgree) {
  const auto ours = key_of(kAlicePrivate);
  // The all-zero key and the point of order 8 both give an all-zero secret.
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(x25519::shared_secret(ours, zero));
  EXPECT_FALSE(x25519::shared_secret(ours, key_of("e0e6f96c85db249d9f3abe1e0ab5503646639fc15e486abbdafef1641553875e")));
  // Lengths 31 and 33 lie on either side of the required 32, so the size check must be exact; it
  // returns before OpenSSL is called.
  const Bytes short_key(31, 9);
  EXPECT_FALSE(x25519::shared_secret(ours, short_key));
  const Bytes long_key(33, 9);
  EXPECT_FALSE(x25519::shared_secret(ours, long_key));
}

}  // namespace
}  // namespace korva
