#include "core/relay/phone_answer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json_read.hpp"
#include "core/relay/passkey_check.hpp"
#include "core/relay/phone_keys.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::AnswerKnobs;
using testing::PhoneCard;
using testing::ScriptedPhone;

constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kRpId = "localhost";
constexpr std::string_view kOrigin = "http://localhost:8790";
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'c');
// "ab" 32 times, the hash of the computed vectors.
const std::string kAbHash = [] {
  std::string out;
  for (int i = 0; i < 32; ++i) out += "ab";
  return out;
}();

// RFC 8032 test 1.
constexpr std::string_view kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfc8032Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 6979 A.2.5, the private key as PKCS #8 and the public key as SPKI.
constexpr std::string_view kRfc6979Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFX\n"
    "Z7HWk05Qw9s26JsSe4piKxIPZyGhRANCAARg/tS6JVqdMclh63TGNW1owEm4kjth\n"
    "+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kRfc6979Spki =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+"
    "n1F3o8KU1EYimQ==";

// The accepted assertion for approve_challenge("resume_all", "n-1", kNow,
// "resume_all") under the RFC 6979 key, flags 0x05, counter 1.
constexpr std::string_view kVectorClientData =
    "eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiakRnQllxV3BFT0xPcjZ2ay1OcWZkY2Fud0V2TmswU2NJR3BZYk9wSmVvWSIsIm"
    "9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6ODc5MCJ9";
constexpr std::string_view kVectorAuthData = "SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAAQ";
constexpr std::string_view kVectorSignature =
    "MEUCIQC2c7xpYy68GtqK_n-6_nvnMPQcI6A1Oops3cWIXAK1_AIgPuWzq06MBkeJrJgd-f4EVe0InRgc56jRwGS3kpblj34";

Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

LinkPaired bare_link() {
  LinkPaired link;
  link.rp_id = std::string(kRpId);
  link.origin = std::string(kOrigin);
  return link;
}

// A link that knows the phone's device key and passkey, as after its
// "hello" and "passkey_register".
LinkPaired link_for(const ScriptedPhone& phone) {
  LinkPaired link = bare_link();
  link.device_pub = phone.device_pub_hex();
  link.passkey = Passkey{.id = phone.credential_id(), .public_key_spki = phone.passkey_spki_base64(), .sign_count = 0};
  return link;
}

// A phone on the test's site whose clock is the test's.
struct PhoneFixture {
  std::int64_t now = kNow;
  ScriptedPhone phone;
  PhoneFixture() {
    phone.set_site(std::string(kRpId), std::string(kOrigin));
    phone.set_clock([this] { return now; });
  }
};

std::string reason_text(const std::expected<void, PhoneReason>& result) {
  return result ? std::string("accepted") : std::string(phone_reason_name(result.error()));
}

std::string reason_text(const std::expected<std::uint32_t, PhoneReason>& result) {
  return result ? "accepted " + std::to_string(*result) : std::string(phone_reason_name(result.error()));
}

// ---- Published and computed vectors ----------------------------------------

TEST(PhoneAnswerVectors, SignedTextAndChallenges) {
  const std::string& hash = kAbHash;
  const std::string text = answer_sign_message("ask-1", hash, true, "n-1", 1700000000);
  EXPECT_EQ(text, "answer|ask-1|" + hash + "|1|n-1|1700000000");
  EXPECT_EQ(answer_sign_message("ask-1", hash, false, "n-1", -5), "answer|ask-1|" + hash + "|0|n-1|-5");

  ed25519::Seed seed{};
  const Bytes seed_bytes = *hex_decode(kRfc8032Seed);
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  EXPECT_EQ(hex_lower(ed25519::sign(seed, as_bytes(text))),
            "10ed6030b44d31582fcd546532fb1486ddaef13bb3ad3b1768262e70e7f5c299e31e4e2d53688c67ce583abba35d8511bef96b"
            "e0068f5e50cca1d27b91131705");

  const Challenge approve = approve_challenge("ask-1", "n-1", 1700000000, hash);
  EXPECT_EQ(hex_lower(approve), "55aff21e944f9616b07cc33b09d53bb6a942625e893394883d54aa7cdd3d063e");
  EXPECT_EQ(base64url_encode(approve), "Va_yHpRPlhawfMM7CdU7tqlCYl6JM5SIPVSqfN09Bj4");
  const Challenge resume = approve_challenge("resume_all", "n-1", 1700000000, "resume_all");
  EXPECT_EQ(hex_lower(resume), "8c380162a5a910e2ceafabe4f8da9f75c6a7c04bcd93449c206a586cea497a86");
  EXPECT_EQ(base64url_encode(resume), "jDgBYqWpEOLOr6vk-NqfdcanwEvNk0ScIGpYbOpJeoY");
}

TEST(PhoneAnswerVectors, DeviceSignedAnswerThroughServiceAndPhone) {
  const std::string& hash = kAbHash;
  PhoneFixture fixture;
  ed25519::Seed seed{};
  const Bytes seed_bytes = *hex_decode(kRfc8032Seed);
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  fixture.phone.set_device_seed(seed);
  EXPECT_EQ(fixture.phone.device_pub_hex(), kRfc8032Public);

  const Json message = parse(fixture.phone.answer(PhoneCard{"ask-1", hash, "low"}, true));
  EXPECT_EQ(json_str_ref(message, "nonce"), "n-1");
  EXPECT_EQ(json_str_ref(message, "sig"),
            "10ed6030b44d31582fcd546532fb1486ddaef13bb3ad3b1768262e70e7f5c299e31e4e2d53688c67ce583abba35d8511bef96b"
            "e0068f5e50cca1d27b91131705");

  LinkPaired link = bare_link();
  link.device_pub = std::string(kRfc8032Public);
  EXPECT_EQ(reason_text(check_phone_answer(link, ShownAsk{"ask-1", hash, "low"}, message, kNow)), "accepted");
  EXPECT_EQ(link.seen, std::vector<std::string>{"ask-1|n-1"});
}

LinkPaired vector_passkey_link(std::uint32_t sign_count) {
  LinkPaired link = bare_link();
  link.passkey = Passkey{.id = "cred-1", .public_key_spki = std::string(kRfc6979Spki), .sign_count = sign_count};
  return link;
}

Json vector_assertion(std::string_view auth_data = kVectorAuthData) {
  Json assertion = Json::object();
  assertion.set("id", "cred-1");
  assertion.set("clientDataJSON", kVectorClientData);
  assertion.set("authenticatorData", auth_data);
  assertion.set("signature", kVectorSignature);
  return assertion;
}

TEST(PhoneAnswerVectors, ResumeAssertion) {
  const Challenge challenge = approve_challenge("resume_all", "n-1", 1700000000, "resume_all");
  LinkPaired link = vector_passkey_link(0);
  EXPECT_EQ(reason_text(check_passkey_assertion(link, vector_assertion(), challenge)), "accepted 1");

  // Checked again once the count is stored: the counter did not rise.
  link.passkey->sign_count = 1;
  EXPECT_EQ(reason_text(check_passkey_assertion(link, vector_assertion(), challenge)), "counter_not_rising");

  // Flags 0x01 (user present, not verified): refused before the signature,
  // which the change broke, is looked at.
  Bytes auth = *base64_decode_any(kVectorAuthData);
  auth[32] = 0x01;
  EXPECT_EQ(reason_text(check_passkey_assertion(vector_passkey_link(0), vector_assertion(base64url_encode(auth)),
                                                challenge)),
            "no_user_verification");

  // As a whole message: accepted with the count stored and the key seen;
  // the same message again is a replay.
  LinkPaired resume_link = vector_passkey_link(0);
  Json message = Json::object();
  message.set("type", "resume_all");
  message.set("ts", 1700000000);
  message.set("nonce", "n-1");
  message.set("passkey", vector_assertion());
  EXPECT_EQ(reason_text(check_resume_all(resume_link, message, kNow)), "accepted");
  EXPECT_EQ(resume_link.passkey->sign_count, 1u);
  EXPECT_EQ(resume_link.seen, std::vector<std::string>{"resume_all|n-1"});
  EXPECT_EQ(reason_text(check_resume_all(resume_link, message, kNow)), "replay");
}

TEST(PhoneAnswerVectors, ScriptedPhoneBuildsTheSameAssertion) {
  PhoneFixture fixture;
  fixture.phone.set_passkey_pem(kRfc6979Pem);
  fixture.phone.set_credential_id("cred-1");
  EXPECT_EQ(fixture.phone.passkey_spki_base64(), kRfc6979Spki);

  const Json message = parse(fixture.phone.resume_all());
  const Json* passkey = message.find("passkey");
  ASSERT_NE(passkey, nullptr);
  // Its own code gives the vector's bytes; the signature differs (ECDSA
  // takes a fresh nonce) but holds.
  EXPECT_EQ(json_str_ref(*passkey, "clientDataJSON"), kVectorClientData);
  EXPECT_EQ(json_str_ref(*passkey, "authenticatorData"), kVectorAuthData);
  LinkPaired link = vector_passkey_link(0);
  EXPECT_EQ(reason_text(check_resume_all(link, message, kNow)), "accepted");
  EXPECT_EQ(link.passkey->sign_count, 1u);
}

// ---- The answer table ------------------------------------------------------

struct AnswerCase {
  const char* what;
  std::string tier;
  bool yes = true;
  AnswerKnobs knobs;
  std::string expected;
  // Changes to the link or the shown ask before the check.
  std::function<void(LinkPaired&)> prepare = [](LinkPaired&) {};
  std::optional<ShownAsk> shown;  // default: the card itself
};

// Runs one case on a fresh phone and link; a refusal must leave the link
// exactly as it was.
void run_answer_case(const AnswerCase& c) {
  SCOPED_TRACE(c.what);
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  c.prepare(link);
  const PhoneCard card{"ask-7", kHash, c.tier};
  const ShownAsk shown = c.shown.value_or(ShownAsk{card.id, card.hash, card.tier});
  const Json message = parse(fixture.phone.answer(card, c.yes, c.knobs));
  const LinkPaired before = link;
  const auto result = check_phone_answer(link, shown, message, kNow);
  EXPECT_EQ(reason_text(result), c.expected);
  if (!result) {
    EXPECT_EQ(link, before);
  } else {
    EXPECT_EQ(link.seen.back(), "ask-7|" + fixture.phone.last_nonce());
  }
}

AnswerKnobs knobs(std::function<void(AnswerKnobs&)> set) {
  AnswerKnobs k;
  set(k);
  return k;
}

TEST(PhoneAnswerTable, AnswerChecksAgainstAShownAsk) {
  const std::vector<AnswerCase> cases = {
      {.what = "ts 300 s old", .tier = "low", .knobs = knobs([](auto& k) { k.ts_offset = -300; }),
       .expected = "accepted"},
      {.what = "ts 300 s ahead", .tier = "money_send", .knobs = knobs([](auto& k) { k.ts_offset = 300; }),
       .expected = "accepted"},
      {.what = "ts 301 s old", .tier = "low", .knobs = knobs([](auto& k) { k.ts_offset = -301; }),
       .expected = "stale"},
      {.what = "ts 301 s ahead", .tier = "low", .knobs = knobs([](auto& k) { k.ts_offset = 301; }),
       .expected = "stale"},
      {.what = "yes on money_send with a device signature only", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.proof = AnswerKnobs::Proof::Device; }), .expected = "needs_passkey"},
      {.what = "no on money_send with a device signature", .tier = "money_send", .yes = false,
       .expected = "accepted"},
      {.what = "yes on origin_lock with a good device signature", .tier = "origin_lock",
       .knobs = knobs([](auto& k) { k.proof = AnswerKnobs::Proof::Device; }), .expected = "needs_passkey"},
      {.what = "yes on irreversible_flagged with a device signature", .tier = "irreversible_flagged",
       .knobs = knobs([](auto& k) { k.proof = AnswerKnobs::Proof::Device; }), .expected = "needs_passkey"},
      {.what = "yes on money_send with a passkey", .tier = "money_send", .expected = "accepted"},
      {.what = "passkey with flags 0x01", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.flags = 0x01; }), .expected = "no_user_verification"},
      {.what = "challenge padded with =", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.challenge_padded = true; }), .expected = "challenge_is_not_this_action"},
      {.what = "stored signCount 0, counter 0", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.counter = 0; }), .expected = "accepted"},
      {.what = "stored signCount 5, counter 5", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.counter = 5; }), .expected = "counter_not_rising",
       .prepare = [](LinkPaired& link) { link.passkey->sign_count = 5; }},
      {.what = "stored signCount 5, counter 6", .tier = "money_send",
       .knobs = knobs([](auto& k) { k.counter = 6; }), .expected = "accepted",
       .prepare = [](LinkPaired& link) { link.passkey->sign_count = 5; }},
  };
  for (const auto& c : cases) run_answer_case(c);
}

TEST(PhoneAnswerTable, SameAskAndNonceTwiceIsAReplay) {
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  const PhoneCard card{"ask-7", kHash, "low"};
  const ShownAsk shown{card.id, card.hash, card.tier};
  EXPECT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(card, true)), kNow)), "accepted");
  const LinkPaired before = link;
  AnswerKnobs again;
  again.reuse_nonce = true;
  EXPECT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(card, false, again)), kNow)),
            "replay");
  EXPECT_EQ(link, before);
}

TEST(PhoneAnswerTable, CountStoredOnlyWhenAPasskeyProvedTheAnswer) {
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  const PhoneCard card{"ask-7", kHash, "money_send"};
  const ShownAsk shown{card.id, card.hash, card.tier};
  for (std::uint32_t expected : {1u, 2u, 3u}) {
    ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(card, true)), kNow)),
              "accepted");
    EXPECT_EQ(link.passkey->sign_count, expected);
  }
  // A denial is proved by the device key and leaves the count alone.
  ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(card, false)), kNow)), "accepted");
  EXPECT_EQ(link.passkey->sign_count, 3u);
  EXPECT_EQ(link.seen.size(), 4u);
}

// Every reason from 0 to 15, each by breaking one field of a good answer.
TEST(PhoneAnswerTable, EachReasonFromOneBrokenField) {
  const std::string money = "money_send";
  const std::vector<AnswerCase> cases = {
      {.what = "0 checked against another shown ask", .tier = "low", .expected = "wrong_ask",
       .shown = ShownAsk{"ask-8", kHash, "low"}},
      {.what = "1 another hash", .tier = "low", .knobs = knobs([](auto& k) { k.hash = kOtherHash; }),
       .expected = "action_changed"},
      {.what = "2 ts an hour old", .tier = money, .knobs = knobs([](auto& k) { k.ts_offset = -3600; }),
       .expected = "stale"},
      {.what = "3 nonce already seen", .tier = "low", .expected = "replay",
       .prepare = [](LinkPaired& link) { link.seen.push_back("ask-7|n-1"); }},
      {.what = "4 no passkey on an approval of money", .tier = money,
       .knobs = knobs([](auto& k) { k.proof = AnswerKnobs::Proof::Device; }), .expected = "needs_passkey"},
      {.what = "5 no device key", .tier = "low", .expected = "no_device",
       .prepare = [](LinkPaired& link) { link.device_pub.reset(); }},
      {.what = "6 signature bit flipped", .tier = "low",
       .knobs = knobs([](auto& k) { k.bad_device_signature = true; }), .expected = "bad_signature"},
      {.what = "7 another credential", .tier = money,
       .knobs = knobs([](auto& k) { k.credential_id = "someone-else"; }), .expected = "unknown_passkey"},
      {.what = "7 no passkey registered", .tier = money, .expected = "unknown_passkey",
       .prepare = [](LinkPaired& link) { link.passkey.reset(); }},
      {.what = "8 type webauthn.create", .tier = money,
       .knobs = knobs([](auto& k) { k.type = "webauthn.create"; }), .expected = "bad_type"},
      {.what = "9 challenge for another ask", .tier = money,
       .knobs = knobs([](auto& k) { k.challenge_for = AnswerKnobs::ChallengeFor::OtherAsk; }),
       .expected = "challenge_is_not_this_action"},
      {.what = "9 challenge for another nonce", .tier = money,
       .knobs = knobs([](auto& k) { k.challenge_for = AnswerKnobs::ChallengeFor::OtherNonce; }),
       .expected = "challenge_is_not_this_action"},
      {.what = "9 challenge for another time", .tier = money,
       .knobs = knobs([](auto& k) { k.challenge_for = AnswerKnobs::ChallengeFor::OtherTs; }),
       .expected = "challenge_is_not_this_action"},
      {.what = "10 another origin", .tier = money,
       .knobs = knobs([](auto& k) { k.origin = "http://localhost:8791"; }), .expected = "bad_origin"},
      {.what = "11 another rp id", .tier = money, .knobs = knobs([](auto& k) { k.rp_id = "evil.example"; }),
       .expected = "bad_rp"},
      {.what = "12 verified but not present", .tier = money, .knobs = knobs([](auto& k) { k.flags = 0x04; }),
       .expected = "no_user_verification"},
      {.what = "13 another key", .tier = money, .knobs = knobs([](auto& k) { k.other_key = true; }),
       .expected = "bad_passkey_signature"},
      {.what = "13 broken DER", .tier = money, .knobs = knobs([](auto& k) { k.broken_der = true; }),
       .expected = "bad_passkey_signature"},
      {.what = "14 authenticatorData of 36 bytes", .tier = money,
       .knobs = knobs([](auto& k) { k.short_authenticator_data = true; }), .expected = "bad_assertion"},
      {.what = "14 clientDataJSON not base64", .tier = money,
       .knobs = knobs([](auto& k) { k.client_data_not_base64 = true; }), .expected = "bad_assertion"},
      {.what = "14 clientDataJSON not JSON", .tier = money,
       .knobs = knobs([](auto& k) { k.client_data_not_json = true; }), .expected = "bad_assertion"},
      {.what = "14 stored key unusable", .tier = money, .expected = "bad_assertion",
       .prepare = [](LinkPaired& link) { link.passkey->public_key_spki = "MFkwEwYHKoZIzj0CAQ"; }},
      {.what = "15 counter below the stored one", .tier = money, .knobs = knobs([](auto& k) { k.counter = 3; }),
       .expected = "counter_not_rising", .prepare = [](LinkPaired& link) { link.passkey->sign_count = 7; }},
      {.what = "15 counter 0 after a stored count", .tier = money, .knobs = knobs([](auto& k) { k.counter = 0; }),
       .expected = "counter_not_rising", .prepare = [](LinkPaired& link) { link.passkey->sign_count = 1; }},
      // "yes" as the text "true" counts as no: the device signature over a
      // yes then does not hold for the no the service reads.
      {.what = "yes sent as text", .tier = "low", .knobs = knobs([](auto& k) { k.yes_as_text = true; }),
       .expected = "bad_signature"},
      {.what = "yes sent as text on money, passkey only", .tier = money,
       .knobs = knobs([](auto& k) { k.yes_as_text = true; }), .expected = "bad_signature"},
  };
  for (const auto& c : cases) run_answer_case(c);

  std::vector<std::string> names;
  for (std::size_t i = 0; i < kPhoneReasonCount; ++i) {
    names.emplace_back(phone_reason_name(static_cast<PhoneReason>(i)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"wrong_ask", "action_changed", "stale", "replay", "needs_passkey",
                                             "no_device", "bad_signature", "unknown_passkey", "bad_type",
                                             "challenge_is_not_this_action", "bad_origin", "bad_rp",
                                             "no_user_verification", "bad_passkey_signature", "bad_assertion",
                                             "counter_not_rising"}));
}

TEST(PhoneAnswerTable, ResumeNeedsAFreshPasskeyAssertion) {
  const struct {
    const char* what;
    AnswerKnobs knobs;
    std::string expected;
  } cases[] = {
      {"good", {}, "accepted"},
      {"ts 301 s old", knobs([](auto& k) { k.ts_offset = -301; }), "stale"},
      {"no passkey", knobs([](auto& k) { k.proof = AnswerKnobs::Proof::Device; }), "needs_passkey"},
      {"challenge for another time", knobs([](auto& k) { k.challenge_for = AnswerKnobs::ChallengeFor::OtherTs; }),
       "challenge_is_not_this_action"},
      {"flags 0x01", knobs([](auto& k) { k.flags = 0x01; }), "no_user_verification"},
      {"another key", knobs([](auto& k) { k.other_key = true; }), "bad_passkey_signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneFixture fixture;
    LinkPaired link = link_for(fixture.phone);
    const LinkPaired before = link;
    const auto result = check_resume_all(link, parse(fixture.phone.resume_all(c.knobs)), kNow);
    EXPECT_EQ(reason_text(result), c.expected);
    if (!result) EXPECT_EQ(link, before);
  }

  // The challenge names the resume, so an answer's assertion cannot stand
  // in for one, and a resume's nonce cannot be used twice.
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  Json message = parse(fixture.phone.resume_all());
  Json answer = parse(fixture.phone.answer(PhoneCard{"ask-7", kHash, "money_send"}, true));
  message.set("passkey", *answer.find("passkey"));
  message.set("nonce", json_str_ref(answer, "nonce"));
  EXPECT_EQ(reason_text(check_resume_all(link, message, kNow)), "challenge_is_not_this_action");
  EXPECT_EQ(reason_text(check_resume_all(link, parse(fixture.phone.resume_all()), kNow)), "accepted");
  AnswerKnobs again;
  again.reuse_nonce = true;
  EXPECT_EQ(reason_text(check_resume_all(link, parse(fixture.phone.resume_all(again)), kNow)), "replay");
}

// ---- Messages no honest phone sends ----------------------------------------

TEST(PhoneAnswerHostile, MalformedFieldsGiveAReasonAndChangeNothing) {
  PhoneFixture fixture;
  const LinkPaired good_link = link_for(fixture.phone);
  const ShownAsk low{"ask-7", kHash, "low"};
  const ShownAsk money{"ask-7", kHash, "money_send"};
  const Json good = parse(fixture.phone.answer(PhoneCard{"ask-7", kHash, "low"}, true));
  const Json good_money = parse(fixture.phone.answer(PhoneCard{"ask-7", kHash, "money_send"}, true));

  const auto with = [](Json message, std::string_view key, Json value) {
    message.set(key, std::move(value));
    return message;
  };
  const auto with_client_data = [&](std::string_view client_json) {
    Json message = good_money;
    message.find("passkey")->set("clientDataJSON", base64url_encode(as_bytes(client_json)));
    return message;
  };
  const std::string challenge =
      base64url_encode(approve_challenge("ask-7", json_str_ref(good_money, "nonce"),
                                         *json_int64(good_money.find("ts")), kHash));
  const std::string deep = std::string(200, '[') + std::string(200, ']');

  const struct {
    const char* what;
    Json message;
    ShownAsk shown;
    std::string expected;
    std::function<void(LinkPaired&)> prepare = [](LinkPaired&) {};
  } cases[] = {
      {"not an object", parse("[]"), low, "wrong_ask"},
      {"ask not text", with(good, "ask", 7), low, "wrong_ask"},
      {"ts as text", with(good, "ts", "1700000000"), low, "stale"},
      {"ts with a fraction", with(good, "ts", 1700000000.0), low, "stale"},
      {"ts the smallest integer", with(good, "ts", std::numeric_limits<std::int64_t>::min()), low, "stale"},
      {"ts the largest unsigned", with(good, "ts", std::numeric_limits<std::uint64_t>::max()), low, "stale"},
      {"passkey as text", with(good_money, "passkey", "x"), money, "needs_passkey"},
      {"passkey null", with(good_money, "passkey", Json()), money, "needs_passkey"},
      {"sig not hex", with(good, "sig", "zz"), low, "bad_signature"},
      {"sig of 63 bytes", with(good, "sig", std::string(json_str_ref(good, "sig")).substr(2)), low,
       "bad_signature"},
      {"sig absent", [&] {
         Json message = Json::object();
         for (const auto& [key, value] : good.as_object()) {
           if (key != "sig") message.set(key, value);
         }
         return message;
       }(), low, "bad_signature"},
      {"device key empty (a hello without devPub)", good, low, "bad_signature",
       [](LinkPaired& link) { link.device_pub = ""; }},
      {"device key not a curve point", good, low, "bad_signature",
       // The neutral point (y = 1): it has small order, so it is no key.
       [](LinkPaired& link) { link.device_pub = "01" + std::string(62, '0'); }},
      {"repeated challenge member",
       with_client_data(R"({"type":"webauthn.get","challenge":")" + challenge +
                        R"(","challenge":"x","origin":"http://localhost:8790"})"),
       money, "bad_assertion"},
      {"repeated member deeper down",
       with_client_data(R"({"type":"webauthn.get","challenge":")" + challenge +
                        R"(","origin":"http://localhost:8790","tokenBinding":{"status":"a","status":"b"}})"),
       money, "bad_assertion"},
      {"nesting beyond the reader's bound", with_client_data(deep), money, "bad_assertion"},
      {"clientDataJSON an array", with_client_data("[]"), money, "bad_type"},
      {"challenge a number", with_client_data(R"({"type":"webauthn.get","challenge":1,"origin":"x"})"), money,
       "challenge_is_not_this_action"},
      {"signature not base64", [&] {
         Json message = good_money;
         message.find("passkey")->set("signature", "***");
         return message;
       }(), money, "bad_assertion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkPaired link = good_link;
    c.prepare(link);
    const LinkPaired before = link;
    EXPECT_EQ(reason_text(check_phone_answer(link, c.shown, c.message, kNow)), c.expected);
    EXPECT_EQ(link, before);
  }

  // Hex of either case is the same signature and key.
  LinkPaired link = good_link;
  for (char& c : *link.device_pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_sig(json_str_ref(good, "sig"));
  for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reason_text(check_phone_answer(link, low, with(good, "sig", upper_sig), kNow)), "accepted");
}

// ---- Registration ------------------------------------------------------------

TEST(PhoneKeys, FirstPasskeyAndFirstDeviceKeyStay) {
  ScriptedPhone phone;
  ScriptedPhone intruder;
  LinkPaired link = bare_link();

  EXPECT_TRUE(register_passkey(link, parse(phone.passkey_register())));
  ASSERT_TRUE(link.passkey.has_value());
  EXPECT_EQ(*link.passkey,
            (Passkey{.id = phone.credential_id(), .public_key_spki = phone.passkey_spki_base64(), .sign_count = 0}));
  const Passkey first = *link.passkey;
  EXPECT_FALSE(register_passkey(link, parse(intruder.passkey_register())));
  EXPECT_EQ(*link.passkey, first);

  // A register that does not carry both texts takes no slot.
  LinkPaired empty = bare_link();
  EXPECT_FALSE(register_passkey(empty, parse(R"({"type":"passkey_register","id":"x"})")));
  EXPECT_FALSE(register_passkey(empty, parse(R"({"type":"passkey_register","id":5,"publicKeySpki":"AA"})")));
  EXPECT_FALSE(empty.passkey.has_value());

  EXPECT_TRUE(take_device_key(link, parse(phone.hello())));
  EXPECT_EQ(link.device_pub, phone.device_pub_hex());
  EXPECT_TRUE(take_device_key(link, parse(phone.hello())));
  EXPECT_FALSE(take_device_key(link, parse(intruder.hello())));
  EXPECT_EQ(link.device_pub, phone.device_pub_hex());
  EXPECT_FALSE(take_device_key(link, parse(R"({"type":"hello"})")));
  EXPECT_EQ(link.device_pub, phone.device_pub_hex());

  // A first hello without devPub stores the empty text, which matches it.
  LinkPaired silent = bare_link();
  EXPECT_TRUE(take_device_key(silent, parse(R"({"type":"hello"})")));
  EXPECT_EQ(silent.device_pub, "");
}

// ---- Across saving and loading -------------------------------------------

TEST(PhoneAnswerState, CountAndSeenSurviveSavingAndLoading) {
  testing::TempDir dir;
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  const PhoneCard money{"ask-7", kHash, "money_send"};
  const ShownAsk shown{money.id, money.hash, money.tier};
  const std::string first = fixture.phone.answer(money, true);
  ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(first), kNow)), "accepted");
  ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(money, true)), kNow)), "accepted");
  save_phone_link_state(dir.path(), link);

  const PhoneLinkState loaded_state = load_phone_link_state(dir.path());
  ASSERT_TRUE(std::holds_alternative<LinkPaired>(loaded_state));
  LinkPaired loaded = std::get<LinkPaired>(loaded_state);
  EXPECT_EQ(loaded.passkey->sign_count, 2u);
  EXPECT_EQ(loaded.seen, (std::vector<std::string>{"ask-7|n-1", "ask-7|n-2"}));
  EXPECT_EQ(reason_text(check_phone_answer(loaded, shown, parse(first), kNow)), "replay");
  // A new assertion must rise above the stored count, not above zero.
  AnswerKnobs old_count;
  old_count.counter = 2;
  EXPECT_EQ(reason_text(check_phone_answer(loaded, shown, parse(fixture.phone.answer(money, true, old_count)), kNow)),
            "counter_not_rising");
  EXPECT_EQ(reason_text(check_phone_answer(loaded, shown, parse(fixture.phone.answer(money, true)), kNow)),
            "accepted");
  EXPECT_EQ(loaded.passkey->sign_count, 3u);
}

TEST(PhoneAnswerState, SeenKeepsTheNewest1024) {
  PhoneFixture fixture;
  LinkPaired link = link_for(fixture.phone);
  const PhoneCard card{"ask-7", kHash, "low"};
  const ShownAsk shown{card.id, card.hash, card.tier};
  const std::string first = fixture.phone.answer(card, true);
  ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(first), kNow)), "accepted");
  EXPECT_EQ(reason_text(check_phone_answer(link, shown, parse(first), kNow)), "replay");
  for (int i = 0; i < 1023; ++i) {
    ASSERT_EQ(reason_text(check_phone_answer(link, shown, parse(fixture.phone.answer(card, false)), kNow)),
              "accepted");
  }
  ASSERT_EQ(link.seen.size(), 1024u);
  EXPECT_EQ(link.seen.front(), "ask-7|n-1");
  // One more resume pushes the oldest key out; only the time window still
  // guards the first answer then.
  ASSERT_EQ(reason_text(check_resume_all(link, parse(fixture.phone.resume_all()), kNow)), "accepted");
  ASSERT_EQ(link.seen.size(), 1024u);
  EXPECT_EQ(link.seen.front(), "ask-7|n-2");
  EXPECT_EQ(link.seen.back(), "resume_all|n-1025");
  EXPECT_EQ(reason_text(check_phone_answer(link, shown, parse(first), kNow)), "accepted");
  fixture.now += 301;
  EXPECT_EQ(reason_text(check_phone_answer(link, shown, parse(first), fixture.now)), "stale");
}

}  // namespace
}  // namespace korva
