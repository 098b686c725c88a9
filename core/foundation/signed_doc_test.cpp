/*
 * Pins signing, checking, reading and writing of envelopes to exact bytes, error kinds and
 * messages. The fixture signs one small payload with the published seed, and the checking cases
 * swap parts of that good envelope. The reading and writing tests mostly use kDoc, whose short sig
 * and pubkey only have to survive as strings and would not pass check_signed_doc. The last test
 * joins the two halves by sending a really signed envelope through text and back.
 */
#include "core/foundation/signed_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/owner_key.hpp"

namespace korva {
namespace {

// RFC 8032, section 7.1, test 1: signing the empty message with this seed
// gives a published signature, so the envelope can be checked byte for byte.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySigHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
// Encodes y = 2, for which no x exists: 64 good hex characters that name no
// point of the curve.
constexpr std::string_view kOffCurveHex = "0200000000000000000000000000000000000000000000000000000000000000";

// The argument must be valid hex for exactly 32 bytes: the decoded result is dereferenced
// untested, and the copy is bounded by the input, not by the seed.
OwnerKey seed_key(std::string_view seed_hex) {
  const auto bytes = *hex_decode(seed_hex);
  ed25519::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return owner_key_from_seed(seed);
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class SignedDocTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared and good_ is built from the other two, so it has
  // to stay last.
  OwnerKey key_ = seed_key(kSeedHex);
  std::string payload_ = R"({"a":1,"b":"x"})";
  SignedDoc good_ = sign_canonical(key_, payload_);
};

// The empty payload is not JSON, yet it signs and checks, because neither step parses the text.
TEST_F(SignedDocTest, SignsEmptyPayloadAsPublishedVector) {
  const SignedDoc doc = sign_canonical(key_, "");
  EXPECT_EQ(doc.payload, "");
  EXPECT_EQ(doc.sig, kEmptySigHex);
  EXPECT_EQ(doc.pubkey, kPublicHex);
  EXPECT_TRUE(check_signed_doc(doc).has_value());
}

// Ed25519 derives its nonce from the key and the message instead of drawing a random one, so a
// second signing must equal good_ in every field.
TEST_F(SignedDocTest, SigningIsDeterministic) {
  EXPECT_EQ(good_.payload, payload_);
  EXPECT_EQ(good_.pubkey, kPublicHex);
  EXPECT_EQ(good_.sig.size(), 128u);
  // Decoding and writing again in lower case changes the text only if it held upper-case digits.
  EXPECT_EQ(good_.sig, hex_lower(*hex_decode(good_.sig))) << "lower-case hex";
  EXPECT_EQ(sign_canonical(key_, payload_), good_);
  EXPECT_TRUE(check_signed_doc(good_).has_value());
}

TEST_F(SignedDocTest, SignsNonAsciiUtf8Payload) {
  // The letter i ends the escape before it; a letter from a to f in that place would be read as
  // part of the escape.
  const SignedDoc doc = sign_canonical(key_, "{\"t\":\"\xc8\x99i \xc4\x83\"}");
  EXPECT_TRUE(check_signed_doc(doc).has_value());
}

TEST_F(SignedDocTest, CheckOutcomes) {
  const std::string other_payload = R"({"a":2,"b":"x"})";  // one byte differs
  // This signature is valid for its own key. Putting that good key beside good_.sig gets past the
  // key test and fails only when the signature is verified.
  const SignedDoc other_signer = sign_canonical(
      seed_key("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"), payload_);
  // Two bytes take the place of two hex digits, so the refusal has to come from the characters and
  // not from the length.
  const std::string non_ascii_key = "\xc3\xa9" + good_.pubkey.substr(2);  // still 64 bytes

  struct Case {
    std::string name;
    SignedDoc doc;
    std::optional<SignError> expected;  // none: checks fine
  };
  // Dropping one digit leaves an odd length, which fails as hex; dropping two still decodes and
  // fails on size. So a pubkey of 63 characters gives BadHex, while 62 make 31 bytes and give
  // BadKey. A sig of 126 characters makes 63 bytes and gives BadSignature.
  const Case cases[] = {
      {"good", good_, std::nullopt},
      {"upper-case hex", {payload_, upper(good_.sig), upper(good_.pubkey)}, std::nullopt},
      {"63-char pubkey", {payload_, good_.sig, good_.pubkey.substr(1)}, SignError::bad_hex()},
      {"non-hex pubkey", {payload_, good_.sig, "zz" + good_.pubkey.substr(2)}, SignError::bad_hex()},
      {"non-ASCII pubkey", {payload_, good_.sig, non_ascii_key}, SignError::bad_hex()},
      {"62 hex pubkey", {payload_, good_.sig, good_.pubkey.substr(2)}, SignError::bad_key()},
      {"empty pubkey", {payload_, good_.sig, ""}, SignError::bad_key()},
      {"66 hex pubkey", {payload_, good_.sig, good_.pubkey + "00"}, SignError::bad_key()},
      {"off-curve pubkey", {payload_, good_.sig, std::string(kOffCurveHex)}, SignError::bad_key()},
      {"odd sig", {payload_, good_.sig.substr(1), good_.pubkey}, SignError::bad_hex()},
      {"non-hex sig", {payload_, "g" + good_.sig.substr(1), good_.pubkey}, SignError::bad_hex()},
      {"126-char sig", {payload_, good_.sig.substr(2), good_.pubkey}, SignError::bad_signature()},
      {"130-char sig", {payload_, good_.sig + "00", good_.pubkey}, SignError::bad_signature()},
      {"payload one byte off", {other_payload, good_.sig, good_.pubkey}, SignError::bad_signature()},
      {"another signer's key", {payload_, good_.sig, other_signer.pubkey}, SignError::bad_signature()},
      // The first failing step wins: the key is looked at before the
      // signature.
      {"bad key and bad sig hex", {payload_, "zz", good_.pubkey.substr(2)}, SignError::bad_key()},
      {"bad key hex and short sig", {payload_, "00", "0"}, SignError::bad_hex()},
  };
  for (const auto& c : cases) {
    const auto result = check_signed_doc(c.doc);
    if (c.expected) {
      // An ASSERT, because error() may be read only when the result holds no value; the test has
      // to stop here otherwise.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name << ": got " << result.error().text();
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": got " << result.error().text();
    }
  }
}

TEST(SignError, Texts) {
  EXPECT_EQ(SignError::bad_hex().text(), "BadHex");
  EXPECT_EQ(SignError::bad_key().text(), "BadKey");
  EXPECT_EQ(SignError::bad_signature().text(), "BadSignature");
  EXPECT_EQ(SignError::bad_payload().text(), "BadPayload");
  EXPECT_EQ(SignError::broken_chain(5).text(), "BrokenChain(5)");
  // The largest 64-bit unsigned value shows that the position is printed unsigned and without
  // narrowing.
  EXPECT_EQ(SignError::broken_chain(18446744073709551615u).text(), "BrokenChain(18446744073709551615)");
  EXPECT_EQ(SignError::slip_mismatch().text(), "SlipMismatch");
  EXPECT_EQ(SignError::broken_chain(5).position(), 5u);
  // Equality takes in the position as well as the kind.
  EXPECT_NE(SignError::broken_chain(5), SignError::broken_chain(6));
}

using SignedDocDeathTest = SignedDocTest;

// The byte FF occurs nowhere in valid UTF-8. The statement runs in a child process and the pattern
// is matched against its standard error, so the wording passed to fatal in sign_canonical is part
// of this test.
TEST_F(SignedDocDeathTest, NonUtf8PayloadIsFatal) {
  EXPECT_DEATH(sign_canonical(key_, "{\"a\":\"\xff\"}"), "canonical json is utf-8");
}

// ---- Reading ----------------------------------------------------------------

const SignedDoc kDoc{R"({"a":"q\"x"})", "ab", "cd"};

// Each text must read as kDoc. The payload is escaped once for JSON, so its q\"x appears as q\\\"x
// in the raw strings; the last text is an ordinary literal and carries the C++ escapes on top.
TEST(SignedDocRead, AcceptedForms) {
  const std::string_view texts[] = {
      R"({"payload":"{\"a\":\"q\\\"x\"}","sig":"ab","pubkey":"cd"})",
      R"({"pubkey":"cd","sig":"ab","payload":"{\"a\":\"q\\\"x\"}"})",
      R"({"extra":[1,{"x":null}],"payload":"{\"a\":\"q\\\"x\"}","sig":"ab","pubkey":"cd","z":1})",
      R"(["{\"a\":\"q\\\"x\"}","ab","cd"])",
      " \n\t{\"payload\":\"{\\\"a\\\":\\\"q\\\\\\\"x\\\"}\",\"sig\":\"ab\",\"pubkey\":\"cd\"}\r\n ",
  };
  for (const auto text : texts) {
    const auto doc = signed_doc_from_str(text);
    ASSERT_TRUE(doc.has_value()) << text << ": " << doc.error().text();
    EXPECT_EQ(*doc, kDoc) << text;
  }
}

// Messages are compared whole, and "struct SignedDoc" in them is the name signed_doc_from_json
// hands to read_record, so a change there has to be made here too.
TEST(SignedDocRead, RefusedForms) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: any refusal will do
  };
  // A repeated member is refused even though either value would be a string, and null does not
  // count as an absent member. An array must have exactly three elements: two and four both fail.
  const Case cases[] = {
      {R"({"payload":"p","sig":"s"})", "missing field `pubkey`"},
      {R"({"sig":"s","pubkey":"k"})", "missing field `payload`"},
      {R"({"payload":"p","sig":"s","sig":"t","pubkey":"k"})", "duplicate field `sig`"},
      {R"({"payload":1,"sig":"s","pubkey":"k"})", "invalid type: integer `1`, expected a string"},
      {R"({"payload":"p","sig":null,"pubkey":"k"})", "invalid type: unit value, expected a string"},
      {R"(["p","s"])", "invalid length 2, expected struct SignedDoc with 3 elements"},
      {R"([])", "invalid length 0, expected struct SignedDoc with 3 elements"},
      {R"(["p","s","k","x"])", ""},
      {R"("p")", "invalid type: string \"p\", expected struct SignedDoc"},
      {R"(7)", "invalid type: integer `7`, expected struct SignedDoc"},
      {R"(null)", "invalid type: unit value, expected struct SignedDoc"},
      {R"(true)", "invalid type: boolean `true`, expected struct SignedDoc"},
      {R"({"payload":"p","sig":"s","pubkey":"k"} x)", ""},
      {R"({"payload":"p","sig":"s","pubkey":"k"}{})", ""},
      {R"({"payload":"p","sig":"s","pubkey":"k")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto doc = signed_doc_from_str(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().message, c.message) << c.text;
    }
  }
}

// Enters below the text parser with a value built in memory; the added member must be ignored here
// as well.
TEST(SignedDocRead, FromJsonValue) {
  Json value = signed_doc_to_json(kDoc);
  value.set("other", Json(3));
  const auto doc = signed_doc_from_json(value);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, kDoc);
}

// ---- Writing ----------------------------------------------------------------

TEST(SignedDocWrite, CompactAndPrettyBytes) {
  EXPECT_EQ(signed_doc_write_compact(kDoc),
            R"({"payload":"{\"a\":\"q\\\"x\"}","sig":"ab","pubkey":"cd"})");
  // This literal is not raw, so the three backslashes and quote of the JSON text are spelled as
  // seven backslashes and a quote.
  EXPECT_EQ(signed_doc_write_pretty(kDoc),
            "{\n"
            "  \"payload\": \"{\\\"a\\\":\\\"q\\\\\\\"x\\\"}\",\n"
            "  \"sig\": \"ab\",\n"
            "  \"pubkey\": \"cd\"\n"
            "}");
}

TEST(SignedDocWrite, InsideLargerCanonicalValueMembersAreSorted) {
  Json outer = Json::object();
  outer.set("doc", signed_doc_to_json(kDoc));
  // Sorting by name puts pubkey before sig, so the canonical bytes of an outer record do not
  // depend on the order in which signed_doc_to_json lists the members.
  EXPECT_EQ(canonical_json(outer), R"({"doc":{"payload":"{\"a\":\"q\\\"x\"}","pubkey":"cd","sig":"ab"}})");
}

TEST_F(SignedDocTest, WrittenFormsReadBackAndStillCheck) {
  const SignedDoc doc = sign_canonical(key_, "{\"t\":\"line\\nbreak \xc8\x99\",\"u\":\"\\u0001\"}");
  // The braced list keeps both strings alive for the whole loop, so binding text by reference is
  // enough.
  for (const std::string& text : {signed_doc_write_compact(doc), signed_doc_write_pretty(doc)}) {
    const auto back = signed_doc_from_str(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, doc);
    EXPECT_TRUE(check_signed_doc(*back).has_value());
  }
}

}  // namespace
}  // namespace korva
