/*
 * Compares the signed records with their exact canonical text, since a signature covers the bytes
 * and not the meaning. The inputs bring out sorted members, arrays left in order, null for absent
 * limits and escaped text. The tests that sign also pass the document through check_signed_doc.
 */
#include "core/model/signed_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/foundation/codec.hpp"
#include "core/foundation/owner_key.hpp"

namespace korva {
namespace {

// A fixed seed gives the same key on each run.
OwnerKey test_key() {
  const auto bytes = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed25519::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return owner_key_from_seed(seed);
}

TEST(SignPassUses, SignsNextSequenceWithSortedUses) {
  const OwnerKey key = test_key();
  // "Z" sorts before the lower-case ids because the comparison is by byte. A pass with 0 uses is
  // still written, and the largest 32-bit count comes out as 4294967295, not as a negative number.
  const std::map<std::string, std::uint32_t> uses = {
      {"pass-b", 3}, {"pass-a", 0}, {"Z", std::numeric_limits<std::uint32_t>::max()}};
  const SignedDoc doc = sign_pass_uses(key, 41, uses);
  EXPECT_EQ(doc.payload, R"({"seq":42,"uses":{"Z":4294967295,"pass-a":0,"pass-b":3}})");
  EXPECT_EQ(doc.pubkey, key.public_key_hex());
  EXPECT_TRUE(check_signed_doc(doc).has_value());
  // Ed25519 signatures are deterministic, so signing the same counters again gives an equal
  // document.
  EXPECT_EQ(sign_pass_uses(key, 41, uses), doc);
}

TEST(SignPassUses, FirstWriteWithNoUses) {
  const SignedDoc doc = sign_pass_uses(test_key(), 0, {});
  EXPECT_EQ(doc.payload, R"({"seq":1,"uses":{}})");
  EXPECT_TRUE(check_signed_doc(doc).has_value());
}

TEST(DialRecord, CanonicalText) {
  EXPECT_EQ(dial_record_json({"careful", 1700000000}), R"({"dial":"careful","ts":1700000000})");
  EXPECT_EQ(dial_record_json({"", -1}), R"({"dial":"","ts":-1})");
}

TEST(GrantRecord, CanonicalTextWithAndWithoutLimits) {
  GrantRecord grant;
  grant.id = "g-1";
  grant.agent_id = "claude-code";
  grant.source = "ask";
  grant.created = 1700000000;
  // Neither verbs nor values are in alphabetical order, and the expected text keeps them as given
  // while the object members are sorted.
  grant.proposal.verbs = {ActionKind::Withdraw, ActionKind::Read, ActionKind::Delete};
  grant.proposal.values = {"b", "a\"q"};
  grant.proposal.expires_at = 1700086400;

  EXPECT_EQ(grant_record_json(grant),
            R"({"agent_id":"claude-code","created":1700000000,"id":"g-1","proposal":)"
            R"({"expires_at":1700086400,"max_amount":null,"max_uses":null,"values":["b","a\"q"],)"
            R"("verbs":["withdraw","read","delete"]},"source":"ask"})");

  // A limit that is present is written as a number even when it is 0 or negative.
  grant.proposal.max_amount = -250;
  grant.proposal.max_uses = 0;
  grant.proposal.verbs.clear();
  grant.proposal.values.clear();
  EXPECT_EQ(grant_record_json(grant),
            R"({"agent_id":"claude-code","created":1700000000,"id":"g-1","proposal":)"
            R"({"expires_at":1700086400,"max_amount":-250,"max_uses":0,"values":[],"verbs":[]},)"
            R"("source":"ask"})");
}

TEST(SavedCopy, CanonicalTextInSortedOrder) {
  SavedCopy copy;
  copy.id = "c1";
  copy.conn = "docs";
  copy.doc_id = "d9";
  copy.revision_before = "r1";
  copy.revision_after = "r2";
  // Of these, the newline, quotes, tab and control byte are escaped, while the two-byte UTF-8
  // character stays as it is. In the expected text its bytes stand in an ordinary literal, as raw
  // strings do not process escapes.
  copy.text = "line one\nline \"two\"\t\x01 \xc8\x9b";
  copy.text_sha256 = sha256_hex(copy.text);
  copy.ts = 1700000123;
  EXPECT_EQ(saved_copy_json(copy),
            R"({"conn":"docs","doc_id":"d9","id":"c1","revision_after":"r2","revision_before":"r1",)"
            R"("text":"line one\nline \"two\"\t\u0001 )"
            "\xc8\x9b"
            R"(","text_sha256":")" +
                copy.text_sha256 + R"(","ts":1700000123})");
}

TEST(SignedRecords, RecordsSignAndCheck) {
  const OwnerKey key = test_key();
  const SignedDoc doc = sign_canonical(key, dial_record_json({"watch", 5}));
  EXPECT_TRUE(check_signed_doc(doc).has_value());
  EXPECT_EQ(doc.payload, R"({"dial":"watch","ts":5})");
}

}  // namespace
}  // namespace korva
