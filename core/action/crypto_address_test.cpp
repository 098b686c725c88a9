#include "core/action/crypto_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korva {
namespace {

// Changes the case of the first letter at or after `from`.
std::string flip_case_at(std::string s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    char& c = s[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      return s;
    }
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      return s;
    }
  }
  return s;
}

// Replaces the character at `at` with another one of the same alphabet.
std::string change_char(std::string s, std::size_t at, std::string_view alphabet) {
  const std::size_t i = alphabet.find(s[at]);
  s[at] = alphabet[(i + 1) % alphabet.size()];
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(CryptoAddressEip55, PublishedChecksummedAddressesAccepted) {
  const std::string_view addresses[] = {
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
      "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
      "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string_view a : addresses) {
    EXPECT_TRUE(eip55_checksum_ok(a.substr(2))) << a;
    EXPECT_EQ(crypto_address_value(a), "0x" + lower(std::string(a.substr(2)))) << a;
    // Every single-letter case flip breaks the checksum.
    for (std::size_t i = 2; i < a.size(); ++i) {
      const std::string flipped = flip_case_at(std::string(a), i);
      if (flipped == a) continue;
      EXPECT_EQ(crypto_address_value(flipped), std::nullopt) << flipped;
    }
  }
}

TEST(CryptoAddressEip55, SingleCaseNeedsNoChecksum) {
  EXPECT_EQ(crypto_address_value("0x52908400098527886E0F7030069857D2E4169EE7"),
            "0x52908400098527886e0f7030069857d2e4169ee7");
  EXPECT_EQ(crypto_address_value("0xde709f2102306220921060314715629080e2fb77"),
            "0xde709f2102306220921060314715629080e2fb77");
  EXPECT_EQ(crypto_address_value("0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"),
            "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(crypto_address_value("  0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\n"),
            "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
}

TEST(CryptoAddressBase58Check, BitcoinAddresses) {
  const std::string_view addresses[] = {
      "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa",
      "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2",
      "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy",
  };
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (std::string_view a : addresses) {
    EXPECT_TRUE(base58check_ok(a)) << a;
    EXPECT_EQ(crypto_address_value(a), std::string(a)) << a;
    EXPECT_EQ(crypto_address_value(change_char(std::string(a), 10, kAlphabet)), std::nullopt) << a;
    EXPECT_EQ(crypto_address_value(flip_case_at(std::string(a), 5)), std::nullopt) << a;
  }
}

TEST(CryptoAddressBase58Check, Decoding) {
  EXPECT_EQ(base58_decode(""), Bytes{});
  EXPECT_EQ(base58_decode("111"), (Bytes{0, 0, 0}));
  EXPECT_EQ(base58_decode("2g"), (Bytes{0x61}));
  EXPECT_EQ(base58_decode("1112"), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(base58_decode("0OIl"), std::nullopt);  // letters the alphabet leaves out
  EXPECT_FALSE(base58check_ok("1111"));            // too short to hold a checksum
}

TEST(CryptoAddressBech32, Bip173AndBip350Addresses) {
  struct Case {
    std::string_view address;
    Bech32Variant variant;
  };
  const Case cases[] = {
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", Bech32Variant::Bech32},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", Bech32Variant::Bech32},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", Bech32Variant::Bech32},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", Bech32Variant::Bech32m},
  };
  constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  for (const auto& c : cases) {
    EXPECT_EQ(bech32_variant(c.address), c.variant) << c.address;
    EXPECT_EQ(crypto_address_value(c.address), lower(std::string(c.address))) << c.address;
    std::string changed = lower(std::string(c.address));
    changed = change_char(changed, 12, kCharset);
    EXPECT_EQ(crypto_address_value(changed), std::nullopt) << changed;
    EXPECT_EQ(crypto_address_value(flip_case_at(std::string(c.address), 8)), std::nullopt) << "mixed case";
  }
}

TEST(CryptoAddressBech32, GeneralStrings) {
  struct Case {
    std::string_view text;
    std::optional<Bech32Variant> variant;
  };
  const Case cases[] = {
      {"A12UEL5L", Bech32Variant::Bech32},
      {"a12uel5l", Bech32Variant::Bech32},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Bech32Variant::Bech32},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Bech32Variant::Bech32},
      {"A1LQFN3A", Bech32Variant::Bech32m},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Bech32Variant::Bech32m},
      {"pzry9x0s0muk", std::nullopt},   // no separator
      {"1pzry9x0s0muk", std::nullopt},  // empty human-readable part
      {"x1b4n0q5v", std::nullopt},      // 'b' is not a data character
      {"li1dgmt3", std::nullopt},       // checksum too short
      {"A1G7SGD8", std::nullopt},       // checksum made over the upper-case part
      {"a12UEL5L", std::nullopt},       // mixed case
  };
  for (const auto& c : cases) EXPECT_EQ(bech32_variant(c.text), c.variant) << c.text;
  // Valid bech32 with another human-readable part is not a Bitcoin address.
  EXPECT_EQ(crypto_address_value("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"), std::nullopt);
}

}  // namespace
}  // namespace korva
