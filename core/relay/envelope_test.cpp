/*
 * Checks the envelope functions against one fixed vector made from a counting key and a counting
 * nonce. The vector is sealed and compared as text, then opened with one input changed at a time,
 * so each failure has a single cause. The other tests start from the same vector: one reads it in
 * its accepted spellings and refuses malformed ones, the last damages its nonce or ciphertext.
 */
#include "core/relay/envelope.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kMb = "00112233445566778899aabbccddeeff";
constexpr std::string_view kVectorEnvelope =
    R"({"dir":"d2p","seq":1,"exp":1700000030,"nonce":"AAECAwQFBgcICQoL","ct":"PCCiYrWA4CGvKvLuwYgUBPWzpUnqVMQSTXX5CZLyLQVysK5K"})";

Key32 counting_key() {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Bytes 0 to 11, which encode to the nonce text in the vector. A fixed nonce is what makes the
// sealed text repeatable.
std::array<std::uint8_t, 12> counting_nonce() {
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  return nonce;
}

TEST(EnvelopeTest, VectorSealsByteForByteAndOpensOnlyWithItsOwnDirection) {
  EXPECT_EQ(envelope_aad(kMb, "d2p", 1, 1700000030), "v1|00112233445566778899aabbccddeeff|d2p|1|1700000030");
  const auto nonce = counting_nonce();
  const std::optional<Envelope> sealed =
      seal_envelope(counting_key(), nonce, kMb, kDirToPhone, 1, 1700000030, R"({"type":"keepalive"})");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(envelope_text(*sealed), kVectorEnvelope);
  EXPECT_EQ(open_envelope(counting_key(), kMb, *sealed), R"({"type":"keepalive"})");

  // Each part of the additional data binds the envelope.
  Envelope moved = *sealed;
  // The ciphertext and tag stay as sealed; only the additional data rebuilt from the changed
  // member differs.
  moved.dir = "p2d";
  EXPECT_FALSE(open_envelope(counting_key(), kMb, moved));
  moved = *sealed;
  moved.seq = 2;
  EXPECT_FALSE(open_envelope(counting_key(), kMb, moved));
  moved = *sealed;
  moved.exp += 1;
  EXPECT_FALSE(open_envelope(counting_key(), kMb, moved));
  // The mailbox differs in its last digit alone, e for f, and is passed as an argument because the
  // envelope does not carry it.
  EXPECT_FALSE(open_envelope(counting_key(), "00112233445566778899aabbccddeefe", *sealed));
  Key32 other = counting_key();
  // A single flipped bit in the key is enough to make the tag fail.
  other[0] ^= 1;
  EXPECT_FALSE(open_envelope(other, kMb, *sealed));
}

TEST(EnvelopeTest, ReadsTheObjectInAnyOrderAndTheArrayForm) {
  const Envelope vector = read_envelope(parse_json(kVectorEnvelope).value()).value();
  // The first text has the members reordered and an unknown "x" added, the second is the bare
  // array; both must equal the vector in all five members.
  const std::vector<std::string> same = {
      R"({"ct":"PCCiYrWA4CGvKvLuwYgUBPWzpUnqVMQSTXX5CZLyLQVysK5K","nonce":"AAECAwQFBgcICQoL","x":[1],"exp":1700000030,"seq":1,"dir":"d2p"})",
      R"(["d2p",1,1700000030,"AAECAwQFBgcICQoL","PCCiYrWA4CGvKvLuwYgUBPWzpUnqVMQSTXX5CZLyLQVysK5K"])",
  };
  for (const std::string& text : same) EXPECT_EQ(read_envelope(parse_json(text).value()), vector) << text;
  EXPECT_EQ(open_envelope(counting_key(), kMb, vector), R"({"type":"keepalive"})");

  // In order: ct missing, seq as text, seq with a fraction, exp at 2^64 - 1 and so beyond a signed
  // 64-bit integer, seq repeated, dir as a number, an array one value short and one too long, and
  // two values that are neither object nor array. Each text is valid JSON, so the refusal comes
  // from read_envelope and not from the parser.
  const std::vector<std::string> not_envelopes = {
      R"({"dir":"d2p","seq":1,"exp":1700000030,"nonce":"AAECAwQFBgcICQoL"})",
      R"({"dir":"d2p","seq":"1","exp":1700000030,"nonce":"n","ct":"c"})",
      R"({"dir":"d2p","seq":1.5,"exp":1700000030,"nonce":"n","ct":"c"})",
      R"({"dir":"d2p","seq":1,"exp":18446744073709551615,"nonce":"n","ct":"c"})",
      R"({"dir":"d2p","seq":1,"seq":2,"exp":1700000030,"nonce":"n","ct":"c"})",
      R"({"dir":7,"seq":1,"exp":1700000030,"nonce":"n","ct":"c"})",
      R"(["d2p",1,1700000030,"n"])",
      R"(["d2p",1,1700000030,"n","c","extra"])",
      R"("d2p")",
      R"(null)",
  };
  for (const std::string& text : not_envelopes) EXPECT_FALSE(read_envelope(parse_json(text).value())) << text;
}

TEST(EnvelopeTest, NoncesAndCiphertextsThatDoNotDecodeDoNotOpen) {
  const Envelope vector = read_envelope(parse_json(kVectorEnvelope).value()).value();
  Envelope bad = vector;
  bad.nonce = "AAECAwQFBgcICQ";  // 10 bytes
  EXPECT_FALSE(open_envelope(counting_key(), kMb, bad));
  bad = vector;
  // The star belongs to neither base64 alphabet, so decoding fails although the characters before
  // it are a whole nonce.
  bad.nonce = "AAECAwQFBgcICQoL*";
  EXPECT_FALSE(open_envelope(counting_key(), kMb, bad));
  bad = vector;
  // Four characters decode to 3 bytes, while a GCM tag alone takes 16, so this reaches the cipher
  // and is refused there.
  bad.ct = "PCCi";  // shorter than a tag
  EXPECT_FALSE(open_envelope(counting_key(), kMb, bad));
  // The standard alphabet and padding are read too.
  Envelope padded = vector;
  padded.nonce += "==";
  EXPECT_EQ(open_envelope(counting_key(), kMb, padded), R"({"type":"keepalive"})");
}

}  // namespace
}  // namespace korva
