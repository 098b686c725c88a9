/*
 * Holds the codecs and digests to known results, mostly through tables of input and expected
 * output. Published vectors pin the hashes, MACs and base64 forms, while round trips cover byte
 * values and lengths the tables leave out. The digest tests compare through hex_lower and the MAC
 * tests read their keys with hex_decode, so a fault in the hex codec can show up there as well.
 */
#include "core/foundation/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korva {
namespace {

// Copies exactly the characters of the view, with no closing zero, so expected values can be
// written as text.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(CodecSha256, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Each input goes through the text form, the byte form and the raw digest, which must all agree.
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input;
    EXPECT_EQ(sha256_hex(as_bytes(c.input)), c.digest) << c.input;
    EXPECT_EQ(hex_lower(sha256(as_bytes(c.input))), c.digest) << c.input;
  }
}

TEST(CodecSha256, HashesEmbeddedZeroBytes) {
  // The text form must hash every byte, not stop at a zero.
  const std::string with_zero("a\0b", 3);
  // If hashing stopped at the zero, the three bytes would give the digest of "a" alone.
  EXPECT_NE(sha256_hex(with_zero), sha256_hex(std::string_view("a")));
  EXPECT_EQ(sha256_hex(with_zero), sha256_hex(as_bytes(with_zero)));
}

// RFC 4231 test cases 1, 2 (a key shorter than the block), 6 (a key longer
// than the block, which is hashed first) and the empty key and message.
TEST(CodecHmac, KnownMacs) {
  struct Case {
    std::string_view hash;
    std::string key_hex;
    std::string message;
    std::string mac_hex;
  };
  const std::string key131 = [] {
    std::string hex;
    // Each pass adds one key byte as two digits, 262 in all. 131 bytes is longer than the 64-byte
    // block of SHA-256, which is what makes HMAC hash the key first.
    for (int i = 0; i < 131; ++i) hex += "aa";
    return hex;
  }();
  const Case cases[] = {
      {"sha256", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha384", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"sha512", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"sha256", "4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256", key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha256", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac_hex);
    // Keys are kept as hex because most of them are not printable text. The empty key decodes to
    // no bytes and reaches the branch of hmac_bytes that supplies a non-null pointer.
    const auto key = hex_decode(c.key_hex);
    ASSERT_TRUE(key.has_value());
    const auto mac = hmac_bytes(c.hash, *key, as_bytes(c.message));
    ASSERT_TRUE(mac.has_value());
    // Comparing the whole text also checks the length: the result must be cut from the largest
    // digest size to 32, 48 or 64 bytes.
    EXPECT_EQ(hex_lower(*mac), c.mac_hex);
  }
}

TEST(CodecHmac, UnknownHashIsNamed) {
  // Names match exactly, so "SHA256" is refused although the library knows it by that spelling.
  for (const std::string_view name : {"md5", "SHA256", "", "sha1"}) {
    const auto mac = hmac_bytes(name, as_bytes("k"), as_bytes("m"));
    ASSERT_FALSE(mac.has_value());
    EXPECT_EQ(mac.error(), "unknown hash " + std::string(name));
  }
}

TEST(CodecHex, LowerCaseZeroPadded) {
  EXPECT_EQ(hex_lower(Bytes{}), "");
  // The bytes 0x00 and 0x0a would lose a digit if leading zeros were dropped.
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0a, 0xab, 0xff, 0x10}), "000aabff10");
}

TEST(CodecHex, DecodeTable) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> expected;
  };
  // The refused texts fail at different points: "abc" by its odd length, "0g" and "0x" at the
  // second digit, " a" at the first. The last one begins with a good pair, so it shows that a
  // later fault discards what was already decoded.
  const Case cases[] = {
      {"", Bytes{}},
      {"AbCd", Bytes{0xab, 0xcd}},
      {"00ff7F", Bytes{0x00, 0xff, 0x7f}},
      {"0g", std::nullopt},
      {"abc", std::nullopt},
      {"a", std::nullopt},
      {" a", std::nullopt},
      {"0x", std::nullopt},
      {"\xc3\xa9", std::nullopt},  // two bytes outside ASCII
      {"ab\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(CodecHex, RoundTripsEveryByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Going through all 256 values uses every digit in both the high and the low place.
  EXPECT_EQ(hex_decode(hex_lower(all)), all);
}

TEST(CodecBase64, DecodeTable) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> expected;
  };
  // Padding is dropped only at the end, in whatever number, so "QQ=====" decodes but the inner '='
  // of "Q=Q" is a foreign character. "+/+/" stands for 62, 63, 62, 63, whose 24 bits regroup as
  // fb, ff, bf.
  const Case cases[] = {
      {"QQ", Bytes{0x41}},
      {"QQ==", Bytes{0x41}},
      {"QQ=", Bytes{0x41}},
      {"QQ=====", Bytes{0x41}},
      {"Q", Bytes{}},  // six bits make no byte; they are dropped
      {"", Bytes{}},
      {"===", Bytes{}},
      {"Q=Q", std::nullopt},
      {"QQ Q", std::nullopt},
      {"QQ\n", std::nullopt},
      {"QQ*", std::nullopt},
      {"aGVsbG8", bytes_of("hello")},
      {"aGVsbG8=", bytes_of("hello")},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"-_-_", Bytes{0xfb, 0xff, 0xbf}},
      {"+_-/", Bytes{0xfb, 0xff, 0xbf}},  // both alphabets in one text
      {"AAECAwQF", Bytes{0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_any(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(CodecBase64, UrlEncodeTable) {
  struct Case {
    Bytes input;
    std::string_view expected;
  };
  // The lengths from 0 to 6 reach each remainder after division by three, both with and without a
  // full group before it. The last row yields only the two characters that set this alphabet
  // apart.
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.input), c.expected);
  }
}

// The standard alphabet with padding, as RFC 4648 gives its test vectors,
// and the two letters where it differs from the URL-safe one.
TEST(CodecBase64, StandardFormWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(as_bytes(input)), expected) << input;
}

TEST(CodecBase64, RoundTripsEveryLengthUpToSeven) {
  for (std::size_t n = 0; n <= 7; ++n) {
    Bytes data;
    // The values run from 240 in steps of three; the seventh would be 258, which the cast cuts
    // down to 2.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(0xf0 + 3 * i));
    // The encoder writes no padding, so the decoder must work out the end from the bits alone.
    EXPECT_EQ(base64_decode_any(base64url_encode(data)), data) << n;
  }
}

TEST(CodecHexChecks, Table) {
  struct Case {
    std::string_view text;
    bool hex8;
    bool hex64;
  };
  const std::string lower64(64, 'a');
  // Both cases in one text: is_hex64 allows that, whereas is_hex8 takes lower case only.
  const std::string upper64 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  // The bad character stands last, so a check that stopped early would miss it.
  const std::string g64 = std::string(63, 'a') + "g";
  const std::string long65 = lower64 + "a";
  // The rows only view the strings above, which therefore have to be named variables that outlive
  // the table. Lengths 63 and 65 enclose the accepted 64, as 7 and 9 do the accepted 8.
  const Case cases[] = {
      {"0123abcd", true, false},
      {"0123ABCD", false, false},
      {"0123abc", false, false},
      {"0123abcde", false, false},
      {"0123abcg", false, false},
      {"", false, false},
      {lower64, false, true},
      {upper64, false, true},
      {std::string_view(lower64).substr(1), false, false},
      {long65, false, false},
      {g64, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hex8(c.text), c.hex8) << c.text;
    EXPECT_EQ(is_hex64(c.text), c.hex64) << c.text;
  }
}

}  // namespace
}  // namespace korva
