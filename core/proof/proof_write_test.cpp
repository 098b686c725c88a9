/*
 * Drives write_proof_once and valid_record_sha256 against real files in a temporary folder. Most
 * tests put something under the record's name first, store a record, then read back the files that
 * are left. Together they fix the rule that a record that checks stays byte for byte, while other
 * content moves to a name built from its own hash. The last tests cover a pipe in the record's
 * place and the error text of a failed write.
 */
#include "core/proof/proof_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/proof/calendar.hpp"
#include "core/foundation/files.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// Kind and label together give the file name day-2026-03-10.json, which path() spells out by hand,
// so a change in the naming makes these tests fail.
constexpr std::string_view kDay = "halvion.korva.proof-day";
constexpr std::string_view kLabel = "2026-03-10";

// Records made with different n have different payloads and hashes, which lets a test tell a kept
// record from a new one.
Json small_record(std::int64_t n) {
  Json record = Json::object();
  record.set("kind", kDay);
  record.set("n", n);
  return record;
}

class ProofWriteTest : public ::testing::Test {
 protected:
  // Two levels that the fixture does not create: the first write has to make both, and a test that
  // plants a file must create them itself.
  std::filesystem::path folder() const { return dir_ / "deep" / "proof"; }
  std::filesystem::path path() const { return folder() / "day-2026-03-10.json"; }

  TempDir dir_;
  OwnerKey key_ = test_owner_key();
};

TEST(ProofDirTest, IsProofInTheDataFolder) {
  EXPECT_EQ(proof_dir("/home/ann/.local/share/Halvion/Korva"), "/home/ann/.local/share/Halvion/Korva/proof");
  // The overload without an argument finds the data folder itself; with KORVA_HOME set, that is
  // the folder named here.
  korva::testing::EnvGuard home("KORVA_HOME", "/srv/korva-home");
  EXPECT_EQ(proof_dir(), "/srv/korva-home/proof");
}

TEST(SignJsonValueTest, SignsTheCanonicalTextWithTheOwnerKey) {
  const OwnerKey key = test_owner_key();
  Json value = Json::object();
  // The members are set in the order b, a, so the expected text with a first shows that the
  // canonical form sorts them.
  value.set("b", 1);
  value.set("a", "x");
  const SignedDoc doc = sign_json_value(key, value);
  EXPECT_EQ(doc.payload, R"({"a":"x","b":1})");
  EXPECT_EQ(doc.pubkey, key.public_key_hex());
  EXPECT_TRUE(check_signed_doc(doc));
}

TEST_F(ProofWriteTest, WritesThePrettyRecordMakingTheFolders) {
  const SignedDoc doc = sign_json_value(key_, small_record(1));
  auto r = write_proof_once(folder(), kDay, kLabel, doc);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, ProofWrite::Written);
  const std::string text = read_file(path());
  EXPECT_EQ(text, signed_doc_write_pretty(doc));
  EXPECT_TRUE(text.starts_with("{\n  \"payload\": "));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "day-2026-03-10.json.tmp"));
  // The record hash covers the payload alone, not the indented envelope that the file holds.
  EXPECT_EQ(valid_record_sha256(folder(), kDay, kLabel), sha256_hex(doc.payload));
}

TEST_F(ProofWriteTest, AStoredRecordThatChecksIsKeptWhoeverSignedIt) {
  const SignedDoc other = sign_json_value(test_owner_key(0x07), small_record(1));
  ASSERT_TRUE(write_proof_once(folder(), kDay, kLabel, other));
  const std::string before = read_file(path());
  // The second record has n = 2 instead of 1, so unchanged file bytes show that the new record was
  // dropped and not written over the old one.
  auto r = write_proof_once(folder(), kDay, kLabel, sign_json_value(key_, small_record(2)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ProofWrite::Kept);
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(valid_record_sha256(folder(), kDay, kLabel), sha256_hex(other.payload));
}

TEST_F(ProofWriteTest, AnythingElseIsMovedAsideUnderTheHashOfItsBytes) {
  SignedDoc tampered = sign_json_value(key_, small_record(1));
  // The signature was made for n = 1. The envelope still reads well, so only the signature check
  // can turn it down.
  tampered.payload = R"({"kind":"halvion.korva.proof-day","n":9})";
  const std::string tampered_text = signed_doc_write_pretty(tampered);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"other bytes", "not a record"},
      {"an empty file", ""},
      {"a payload changed after signing", tampered_text},
      {"an envelope with a member twice",
       R"({"payload":"{}","payload":"{}","sig":")" + std::string(128, '0') + R"(","pubkey":")" + key_.public_key_hex() + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts from an empty folder, so the copy found at the end was made in this round.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    write_file(path(), c.bytes);
    const SignedDoc doc = sign_json_value(key_, small_record(3));
    auto r = write_proof_once(folder(), kDay, kLabel, doc);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, ProofWrite::Written);
    EXPECT_EQ(read_file(path()), signed_doc_write_pretty(doc));
    const auto aside = folder() / ("day-2026-03-10.json.corrupt-" + sha256_hex(c.bytes).substr(0, 8));
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(read_file(aside), c.bytes);
  }
}

TEST_F(ProofWriteTest, TheSameDamageAgainReplacesItsEarlierCopy) {
  std::filesystem::create_directories(folder());
  const auto aside = folder() / ("day-2026-03-10.json.corrupt-" + sha256_hex(std::string("junk")).substr(0, 8));
  // The older copy holds other bytes than its name stands for, so reading "junk" back shows that
  // it was replaced.
  write_file(aside, "an older copy under that name");
  write_file(path(), "junk");
  ASSERT_TRUE(write_proof_once(folder(), kDay, kLabel, sign_json_value(key_, small_record(1))));
  EXPECT_EQ(read_file(aside), "junk");
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder())) ++names;
  // A leftover ".tmp" file or a second numbered copy would make this three.
  EXPECT_EQ(names, 2u) << "the record and one copy of the damage";
}

// Agents can write into the data folder. A pipe put in a record's place
// must neither be taken for a record nor hold up the main thread.
TEST_F(ProofWriteTest, APipeInARecordsPlaceIsMovedAsideWithoutWaiting) {
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  // Nothing writes to this pipe, so an ordinary blocking open for reading would wait forever: a
  // mistake here shows as a test that hangs, not one that fails.
  EXPECT_EQ(valid_record_sha256(folder(), kDay, kLabel), std::nullopt);
  const SignedDoc doc = sign_json_value(key_, small_record(2));
  auto r = write_proof_once(folder(), kDay, kLabel, doc);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(path()), signed_doc_write_pretty(doc));
  // The pipe itself is renamed and no bytes are read from it, so its name carries the hash of
  // empty input.
  EXPECT_TRUE(std::filesystem::is_fifo(folder() / ("day-2026-03-10.json.corrupt-" + sha256_hex(std::string()).substr(0, 8))));
}

TEST_F(ProofWriteTest, AFailedWriteGivesTheSystemsTextAndStoresNothing) {
  // The write cannot be made.
  fail_writes_for_tests(path(), EISDIR);
  auto r = write_proof_once(folder(), kDay, kLabel, sign_json_value(key_, small_record(1)));
  ASSERT_FALSE(r.has_value());
  // The expected text is built from the error code, so the check holds whatever wording the system
  // uses.
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()).message());
  EXPECT_FALSE(std::filesystem::exists(path()));

  // A file in the place of the folder.
  write_file(dir_ / "flat", "x");
  r = write_proof_once(dir_ / "flat", kDay, kLabel, sign_json_value(key_, small_record(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::error_code(ENOTDIR, std::system_category()).message());
}

}  // namespace
}  // namespace korva
