#include "core/foundation/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

TEST(Keccak256, PublishedVectors) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keccak256_hex(c.input), c.digest) << c.input;
    EXPECT_EQ(hex_lower(keccak256(as_bytes(c.input))), c.digest) << c.input;
  }
}

TEST(Keccak256, IsNotSha3) {
  // The padding byte is what tells the two apart; mixing them up would make
  // every checksummed address fail.
  EXPECT_NE(keccak256_hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

std::string openssl_sha3_256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(out, len));
}

TEST(Keccak256, SpongeMatchesSha3AcrossBlockBoundaries) {
  // With the SHA3 domain byte the same sponge must agree with OpenSSL for
  // every length around the 136-byte rate, where padding mistakes show.
  std::string data;
  for (std::size_t n = 0; n <= 3 * 136 + 2; ++n) {
    EXPECT_EQ(hex_lower(keccak_sponge256(as_bytes(data), 0x06)), openssl_sha3_256(data)) << "length " << n;
    data.push_back(static_cast<char>('a' + n % 26));
  }
}

}  // namespace
}  // namespace korva
