/*
 * Checks the reading of stamps, the retention cut-off and the life of copies.json on disk: saving,
 * reopening, setting a damaged file aside, failing, and staying in memory. The file tests plant or
 * save a file in a temporary folder, open a store on it, and compare the bytes on disk with the
 * list in memory. They touch docs without taking the lock, since each test uses its stores from a
 * single thread.
 */
#include "core/broker/copies/copy_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// The payload is the canonical JSON text of the record, so ("copy-b", 20) signs
// {"id":"copy-b","ts":20}. The round-trip test spells out that text, so a change to the members
// here must be made there too.
SignedDoc signed_copy(std::string_view id, std::int64_t ts) {
  Json record = Json::object();
  record.set("id", id);
  record.set("ts", ts);
  return sign_canonical(test_owner_key(), canonical_json(record));
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a regular
// file of mode 0100600 gives 0600. If stat fails, the zeroed struct gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PayloadTsTest, OnlyASingleSigned64BitIntegerMemberOfAnObjectCounts) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> ts;
  };
  // The number must be written as an integer: 1700000000.0 and 1e9 have whole values but give
  // none. A nested stamp does not count either, as only the outer object's members are looked at.
  const std::vector<Case> cases = {
      {R"({"id":"copy-1","ts":1700000000})", 1'700'000'000},
      {R"({"ts":-5})", -5},
      {R"({"ts":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"ts":9223372036854775808})", std::nullopt},  // beyond 64 signed bits
      {R"({"ts":"1700000000"})", std::nullopt},
      {R"({"ts":1700000000.0})", std::nullopt},
      {R"({"ts":1e9})", std::nullopt},
      {R"({"ts":null})", std::nullopt},
      {R"({"ts":1,"ts":2})", std::nullopt},  // two stamps: neither is read
      {R"({"inner":{"ts":1}})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"(["copy-1","c","d","","",5,"h","t"])", std::nullopt},
      {R"({"ts":1} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(payload_ts(c.payload), c.ts);
  }
}

TEST(PayloadTsTest, ACopyGoesOnlyWhenItsStampIsBelowTheCutOff) {
  constexpr std::int64_t cutoff = 1'000;
  EXPECT_TRUE(copy_is_kept(cutoff, R"({"ts":1000})"));
  EXPECT_TRUE(copy_is_kept(cutoff, R"({"ts":1001})"));
  EXPECT_FALSE(copy_is_kept(cutoff, R"({"ts":999})"));
  // The lowest 64-bit value would overflow if the age were worked out by subtraction; comparing
  // the stamp directly with the cut-off does not.
  EXPECT_FALSE(copy_is_kept(cutoff, R"({"ts":-9223372036854775808})"));
  // Whatever cannot be read as a stamp is kept: retention never guesses an
  // age in order to delete.
  EXPECT_TRUE(copy_is_kept(cutoff, R"({"ts":"5"})"));
  EXPECT_TRUE(copy_is_kept(cutoff, R"({"ts":5,"ts":6})"));
  EXPECT_TRUE(copy_is_kept(cutoff, R"({"id":"copy-1"})"));
  EXPECT_TRUE(copy_is_kept(cutoff, "garbage"));
}

// GoogleTest builds a new fixture object for each test, so every test gets its own folder and sees
// no files from another.
class CopyStoreFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "copies.json"; }

  TempDir dir_;
};

TEST_F(CopyStoreFileTest, ASavedStoreIsOneCompactPrivateArrayThatOpensAgainInOrder) {
  auto store = open_copy_store(dir_.path(), test_owner_key().public_key_hex());
  EXPECT_TRUE(store->docs.empty());
  EXPECT_EQ(store->owner_pubkey, test_owner_key().public_key_hex());
  // Both the ids and the stamps run downwards, so sorting by either one would swap the copies and
  // fail the comparisons below.
  store->docs = {signed_copy("copy-b", 20), signed_copy("copy-a", 10)};
  ASSERT_TRUE(save_copy_store(*store).has_value());

  const std::string text = read_file(file());
  const SignedDoc& first = store->docs[0];
  // The payload is a JSON string inside the envelope, not a nested object, so its quotes appear
  // escaped in the file. The raw string keeps those backslashes as written.
  const std::string first_text = R"({"payload":")" + std::string(R"({\"id\":\"copy-b\",\"ts\":20})") +
                                 R"(","sig":")" + first.sig + R"(","pubkey":")" + first.pubkey + R"("})";
  EXPECT_TRUE(text.starts_with("[" + first_text + ",{")) << text;
  EXPECT_TRUE(text.ends_with("}]")) << text;
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  EXPECT_EQ(mode_of(file()), 0600u);

  // An empty owner key is enough here: opening only records the key and does not compare it with
  // the envelopes.
  auto again = open_copy_store(dir_.path(), "");
  EXPECT_EQ(again->docs, store->docs);
}

TEST_F(CopyStoreFileTest, AFileThatDoesNotReadWhollyOpensEmpty) {
  const std::string good = copies_to_text({signed_copy("copy-a", 10)});
  const std::vector<std::string> bad = {
      "",
      "{}",
      "[{\"payload\":\"x\"}]",             // an envelope without its signature
      "[{\"payload\":1,\"sig\":\"a\",\"pubkey\":\"b\"}]",
      good + " []",                      // something after the array
      good.substr(0, good.size() - 1),   // cut short
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_TRUE(open_copy_store(dir_.path(), "")->docs.empty());
  }
  // The same text with only white space after it opens with its one copy, which shows that the
  // cases built from it above fail because of their damage.
  write_file(file(), good + " \n");
  EXPECT_EQ(open_copy_store(dir_.path(), "")->docs.size(), 1u);
}

TEST_F(CopyStoreFileTest, ASaveSetsADamagedFileAsideButReplacesAGoodOne) {
  const std::string damaged = "[{\"payload\":\"half";
  write_file(file(), damaged);
  auto store = open_copy_store(dir_.path(), "");
  // Opening leaves the damaged file where it is; the save below is what moves it.
  ASSERT_TRUE(store->docs.empty());
  store->docs = {signed_copy("copy-a", 10)};
  ASSERT_TRUE(save_copy_store(*store).has_value());

  // The name comes from a hash of the damaged bytes, so the test can work it out beforehand.
  const std::filesystem::path aside = dir_ / ("copies.json.corrupt-" + sha256_hex(damaged).substr(0, 8));
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(read_file(aside), damaged);
  EXPECT_EQ(read_file(file()), copies_to_text(store->docs));

  // The file now reads, so the next save simply replaces it.
  store->docs.push_back(signed_copy("copy-b", 11));
  ASSERT_TRUE(save_copy_store(*store).has_value());
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++entries;
  }
  // A third entry would mean that the second save also set the good file aside, or that a write
  // left a temporary file behind.
  EXPECT_EQ(entries, 2u) << "only copies.json and the one damaged file set aside";
  EXPECT_EQ(read_file(file()), copies_to_text(store->docs));
}

TEST_F(CopyStoreFileTest, ASaveFailsRatherThanWriteOverWhatItCannotRead) {
  // A folder where the file should be: it cannot be read, so nothing may
  // take its place.
  std::filesystem::create_directory(file());
  // Opening cannot report the failed read and gives an empty store, so the problem first shows
  // when the store is saved.
  auto store = open_copy_store(dir_.path(), "");
  store->docs = {signed_copy("copy-a", 10)};
  auto saved = save_copy_store(*store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(store->docs.size(), 1u) << "the list in memory stays";

  // A folder that is gone gives the system's wording too.
  auto elsewhere = open_copy_store(dir_ / "missing", "");
  elsewhere->docs = store->docs;
  auto failed = save_copy_store(*elsewhere);
  ASSERT_FALSE(failed.has_value());
  // The wording is the system's text for ENOENT, compared exactly so that a prefix or a reworded
  // message fails the test.
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST_F(CopyStoreFileTest, AMemoryOnlyStoreReadsAndWritesNothing) {
  // The planted file is valid, so it would show up in docs if the store read it, and copy-b would
  // replace its contents if the store wrote.
  write_file(file(), copies_to_text({signed_copy("copy-a", 10)}));
  auto store = open_copy_store(std::nullopt, "");
  EXPECT_TRUE(store->docs.empty());
  store->docs = {signed_copy("copy-b", 11)};
  EXPECT_TRUE(save_copy_store(*store).has_value());
  EXPECT_EQ(read_file(file()), copies_to_text({signed_copy("copy-a", 10)}));
}

}  // namespace
}  // namespace korva
