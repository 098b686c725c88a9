/*
 * Exercises the lineage store against real SQLite files in temporary folders. Some tests prepare
 * or inspect lineage.db over a separate connection, so they check what is on disk and not only
 * what the store reports. The rest store short texts and compare rows, counts and look-ups with
 * values worked out in the test, often by calling the same hash and fingerprint functions with the
 * store's own salt. Salts made at opening are random, so expected hashes cannot be written as
 * constants.
 */
#include "core/action/lineage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/text_fingerprint.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// GoogleTest builds a new fixture for each test, so each starts with its own folder and no
// lineage.db. Within a test, the helpers all work on that one folder.
class LineageTest : public ::testing::Test {
 protected:
  // Can be called again in the same test to reopen the same database, which is how the salt's
  // persistence is checked.
  LineageStore open_store() {
    auto store = LineageStore::open(dir_.path());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return std::move(*store);
  }

  // A table name cannot be a bound parameter, so it is joined into the SQL; callers pass literals.
  // An unreadable count becomes -1, which cannot pass for an expected 0.
  std::int64_t count(LineageStore& store, std::string_view table) {
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + std::string(table);
    auto stmt = store.db().prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  // Writes a salt row by hand into a fresh lineage.db.
  void plant_salt(std::string_view value) {
    // Call this before open_store: the CREATE TABLE below has no IF NOT EXISTS and fails once the
    // store has made its tables. The opening then finds this table and keeps its row.
    auto db = SqliteDb::open(dir_ / "lineage.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE lineage_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
    auto insert = db->prepare("INSERT INTO lineage_meta(k,v) VALUES('salt',?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, value));
    ASSERT_TRUE(insert->run());
  }

  // Reads through its own connection, so it shows the text in the file rather than the salt held
  // in a store's memory.
  std::string stored_salt() {
    auto db = SqliteDb::open(dir_ / "lineage.db");
    auto select = db->prepare("SELECT v FROM lineage_meta WHERE k='salt'");
    EXPECT_TRUE(select->step().value_or(false));
    return select->column_text(0).value_or("");
  }

  korva::testing::TempDir dir_;
};

TEST_F(LineageTest, SaltMadeOnceAndKept) {
  std::array<std::uint8_t, 32> first{};
  {
    // The inner scope closes the first store, so the second opening has to take the salt from the
    // file.
    LineageStore store = open_store();
    first = store.salt();
  }
  const std::string text = stored_salt();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text, hex_lower(first));
  EXPECT_NE(first, (std::array<std::uint8_t, 32>{}));
  LineageStore again = open_store();
  EXPECT_EQ(again.salt(), first);
  EXPECT_EQ(stored_salt(), text);
}

TEST_F(LineageTest, StoredSaltOfEitherCaseIsRead) {
  // Sixteen byte values written twice make the 64 digits, with capitals so that the decoding of
  // both cases is covered.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  plant_salt(upper);
  LineageStore store = open_store();
  EXPECT_EQ(hex_lower(store.salt()), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // The first eight bytes are 00 11 22 33 44 55 66 77. The first is the lowest byte of the number,
  // so they read backwards here.
  EXPECT_EQ(store.fingerprint_seed(), 0x7766554433221100ULL);
  EXPECT_EQ(stored_salt(), upper);  // read, never rewritten
}

// The 63 and 65 digit salts fail on length alone. The other two built above the loop are exactly
// 64 bytes long, so they pass that check and must be turned down by the decoding.
TEST(LineageSalt, BrokenStoredSaltFailsTheOpening) {
  const std::string hex63(63, 'a');
  const std::string hex65(65, 'a');
  const std::string bad_pair = "zz" + std::string(62, '0');
  std::string non_ascii;
  for (int i = 0; i < 32; ++i) non_ascii += "\xc3\xa9";  // 64 bytes, none of them hex
  for (const std::string& salt : {hex63, hex65, bad_pair, non_ascii, std::string()}) {
    // A new folder for each round, so no salt or table is left over from the one before.
    korva::testing::TempDir dir;
    {
      auto db = SqliteDb::open(dir / "lineage.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE lineage_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
      auto insert = db->prepare("INSERT INTO lineage_meta(k,v) VALUES('salt',?1)");
      ASSERT_TRUE(insert->bind(1, salt));
      ASSERT_TRUE(insert->run());
    }
    // The connection that planted the row closed with its scope, so the store opens a finished
    // file.
    auto store = LineageStore::open(dir.path());
    ASSERT_FALSE(store.has_value()) << salt;
    EXPECT_EQ(store.error().text(), "lineage.db: the stored salt is not 64 hexadecimal digits");
    EXPECT_EQ(store.error().debug_text(), "LineageError(\"lineage.db: the stored salt is not 64 hexadecimal digits\")");
    // The row is left as it was for the person to look at.
    auto db = SqliteDb::open(dir / "lineage.db");
    auto select = db->prepare("SELECT v FROM lineage_meta WHERE k='salt'");
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->column_text(0).value_or("?"), salt);
  }
}

// zeroblob(32) has as many bytes as a real salt but is a blob, and SQLite does not convert a blob
// in a TEXT column. It shows that raw bytes of the right length are not accepted in place of hex
// digits.
TEST(LineageSalt, SaltThatIsNotTextFailsTheOpening) {
  korva::testing::TempDir dir;
  {
    auto db = SqliteDb::open(dir / "lineage.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE lineage_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                         "INSERT INTO lineage_meta(k,v) VALUES('salt', zeroblob(32));"));
  }
  auto store = LineageStore::open(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text(), "lineage.db: the stored salt is not 64 hexadecimal digits");
}

// SQLite creates a missing database file but not a missing folder, so the opening must fail and
// carry a message.
TEST(LineageSalt, MissingFolderFails) {
  korva::testing::TempDir dir;
  auto store = LineageStore::open(dir / "absent");
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().text().empty());
}

// A text without values is a success with zero counts, not an error, and it leaves both tables
// empty.
TEST_F(LineageTest, NothingToStore) {
  LineageStore store = open_store();
  auto counts = store_lineage(store, "nothing of value here", {LineageLabel::Untrusted, "web"}, "claude-code", "s1",
                              100, 7);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->values, 0u);
  EXPECT_EQ(counts->fingerprints, 0u);
  EXPECT_EQ(count(store, "lineage_values"), 0);
  EXPECT_EQ(count(store, "lineage_fp"), 0);
}

// The address is written with capitals and looked up in lower case, which works because extraction
// lower-cases it before hashing. The text holds no URL, so the domain row comes from the
// extraction itself and not from the step that adds domains of URLs.
TEST_F(LineageTest, ValueRowsAndLookups) {
  LineageStore store = open_store();
  const std::string_view text = "write to Bob@Example.com";
  auto first = store_lineage(store, text, {LineageLabel::Untrusted, "web"}, "claude-code", "s1", 100, 7);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->values, 2u);  // the address and its domain
  // The source given here must be dropped because the label is user, and the missing receipt must
  // come back as nullopt rather than 0.
  auto second = store_lineage(store, text, {LineageLabel::User, "ignored"}, "openclaw", "s2", 200, std::nullopt);
  ASSERT_TRUE(second) << second.error().text();

  auto rows = lineage_rows_for_value(store, {ValueKind::Email, "bob@example.com"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);  // oldest first
  EXPECT_EQ((*rows)[0].label, "untrusted");
  EXPECT_EQ((*rows)[0].source, "web");
  EXPECT_EQ((*rows)[0].receipt, 7);
  EXPECT_EQ((*rows)[0].ts, 100);
  EXPECT_EQ((*rows)[1].label, "user");
  EXPECT_EQ((*rows)[1].source, "");  // only untrusted and sensitive origins keep a source
  EXPECT_EQ((*rows)[1].receipt, std::nullopt);
  EXPECT_EQ((*rows)[1].ts, 200);

  // The same text under another kind is another hash.
  const std::string as_email = lineage_value_hash(store.salt(), ValueKind::Email, "example.com");
  const std::string as_domain = lineage_value_hash(store.salt(), ValueKind::Domain, "example.com");
  EXPECT_NE(as_email, as_domain);
  // One domain row from each of the two reads. The hash made with the email kind finds nothing,
  // although the value's text is the same.
  EXPECT_EQ(lineage_rows_for_hash(store, as_domain)->size(), 2u);
  EXPECT_TRUE(lineage_rows_for_hash(store, as_email)->empty());
  EXPECT_TRUE(lineage_rows_for_value(store, {ValueKind::Email, "carol@example.com"})->empty());
}

// Builds the hash input byte by byte, apart from lineage_value_hash, so a change to the layout is
// noticed even if storing and looking up still agree. What is hashed is the extracted form: "12
// RON" in the text becomes "1200 RON".
TEST_F(LineageTest, HashIsSaltKindZeroValue) {
  LineageStore store = open_store();
  ASSERT_TRUE(store_lineage(store, "pay 12 RON", {LineageLabel::Rule, ""}, "a", "s", 1, 1));
  Bytes input(store.salt().begin(), store.salt().end());
  for (char c : std::string_view("amount")) input.push_back(static_cast<std::uint8_t>(c));
  input.push_back(0);
  for (char c : std::string_view("1200 RON")) input.push_back(static_cast<std::uint8_t>(c));
  auto select = store.db().prepare("SELECT kind, hash, label, agent, session FROM lineage_values");
  ASSERT_TRUE(select->step().value_or(false));
  EXPECT_EQ(select->column_text(0).value_or(""), "amount");
  EXPECT_EQ(select->column_text(1).value_or(""), sha256_hex(input));
  EXPECT_EQ(select->column_text(2).value_or(""), "rule");
  EXPECT_EQ(select->column_text(3).value_or(""), "a");
  EXPECT_EQ(select->column_text(4).value_or(""), "s");
}

TEST_F(LineageTest, UrlBringsItsDomain) {
  LineageStore store = open_store();
  auto counts = store_lineage(store, "see https://www.example.co.uk/x", {LineageLabel::Untrusted, "web"}, "a", "s", 1, 1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->values, 2u);
  EXPECT_EQ(lineage_rows_for_value(store, {ValueKind::Domain, "example.co.uk"})->size(), 1u);
  EXPECT_EQ(lineage_rows_for_value(store, {ValueKind::Url, "https://www.example.co.uk/x"})->size(), 1u);
}

TEST_F(LineageTest, SensitiveTextsGetFingerprintsAndDocNumbers) {
  LineageStore store = open_store();
  const std::string secret = "Quarterly results: revenue fell sharply, do not share before Monday's call.";
  auto first = store_lineage(store, secret, {LineageLabel::Sensitive, "file:results.txt"}, "a", "s", 5, 1);
  ASSERT_TRUE(first);
  // Computed with the store's own seed, as storing does. The set drops repeats, so its size must
  // equal the number of rows written.
  const auto fps = text_fingerprints(secret, store.fingerprint_seed());
  const std::set<std::uint64_t> distinct(fps.begin(), fps.end());
  EXPECT_EQ(first->fingerprints, distinct.size());
  // A nearly identical text under another source still counts as a new document and gets number 2.
  ASSERT_TRUE(store_lineage(store, secret + " Again.", {LineageLabel::Sensitive, "file:b.txt"}, "a", "s", 6, 2));

  auto select = store.db().prepare("SELECT fp, source, doc FROM lineage_fp ORDER BY rowid");
  std::set<std::uint64_t> stored;
  std::set<std::int64_t> docs;
  // A failed step also ends the loop, but the comparisons below would then find fingerprints or
  // document numbers missing.
  while (select->step().value_or(false)) {
    const std::int64_t doc = select->column_int64(2).value_or(0);
    docs.insert(doc);
    // Only the first document's fingerprints are collected, because the second shares wording with
    // it and would add its own to the set.
    if (doc == 1) {
      stored.insert(std::bit_cast<std::uint64_t>(select->column_int64(0).value_or(0)));
      EXPECT_EQ(select->column_text(1).value_or(""), "file:results.txt");
    }
  }
  EXPECT_EQ(stored, distinct);
  EXPECT_EQ(docs, (std::set<std::int64_t>{1, 2}));

  // A non-sensitive origin stores no fingerprints, however long the text.
  auto plain = store_lineage(store, secret, {LineageLabel::Untrusted, "web"}, "a", "s", 7, 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fingerprints, 0u);
}

// The boundary lies between 11 and 12 letters, with the hyphen and spaces not counted: "abc-def
// ghi jk" has 11 and gives no fingerprint, one more letter gives exactly one. Both texts are under
// 40 bytes, a limit that applies when looking for copies and not when storing.
TEST_F(LineageTest, ShortSensitiveTexts) {
  LineageStore store = open_store();
  auto eleven = store_lineage(store, "abc-def ghi jk", {LineageLabel::Sensitive, "f"}, "a", "s", 1, 1);
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->fingerprints, 0u);
  auto twelve = store_lineage(store, "abc-def ghi jkl", {LineageLabel::Sensitive, "f"}, "a", "s", 1, 1);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->fingerprints, 1u);
}

TEST_F(LineageTest, FailedStoreKeepsNothing) {
  LineageStore store = open_store();
  // The trigger lets value rows in and refuses the first fingerprint row, so the failure comes
  // halfway through the transaction. It stays in place for the last store, which succeeds because
  // a user origin never writes to lineage_fp.
  ASSERT_TRUE(store.db().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON lineage_fp BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Holds an address, so there are value rows to undo, and is long enough to yield a fingerprint;
  // without one the trigger would never fire.
  auto result = store_lineage(store, "mail eve@example.com a long enough sensitive text", {LineageLabel::Sensitive, "f"},
                              "a", "s", 1, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "disk says no");
  // Zero rows here proves the rollback, since the address was inserted before the trigger raised
  // its error.
  EXPECT_EQ(count(store, "lineage_values"), 0);
  // The connection is usable again afterwards.
  EXPECT_TRUE(store_lineage(store, "mail eve@example.com", {LineageLabel::User, ""}, "a", "s", 1, 1));
}

TEST_F(LineageTest, CopiedSources) {
  LineageStore store = open_store();
  const std::string secret =
      "The merger with Halden Partners closes on the fourth of June; the price is forty-two per share and the "
      "board has not told the staff yet.";
  ASSERT_TRUE(store_lineage(store, secret, {LineageLabel::Sensitive, "file:merger.md"}, "a", "s", 1, 1));
  ASSERT_TRUE(store_lineage(store, "An unrelated note about lunch plans for the team next week, nothing more.",
                            {LineageLabel::Sensitive, "file:lunch.md"}, "a", "s", 1, 2));

  // A 90-byte piece with other words around it, to show that part of a text is recognised away
  // from its original place. The lunch note is stored too and must not be named.
  auto copied = lineage_copied_sources(store, "FYI: " + secret.substr(0, 90) + " -- keep quiet");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, (std::vector<std::string>{"file:merger.md"}));

  auto unrelated = lineage_copied_sources(store, "Completely different words about the weather in the mountains.");
  ASSERT_TRUE(unrelated);
  EXPECT_TRUE(unrelated->empty());

  // These 39 bytes are an exact copy but one short of the 40-byte minimum, so the result is empty
  // without any look-up.
  auto short_text = lineage_copied_sources(store, secret.substr(0, 39));
  ASSERT_TRUE(short_text);
  EXPECT_TRUE(short_text->empty());
}

TEST_F(LineageTest, FingerprintLookupsInChunks) {
  LineageStore store = open_store();
  // A long sensitive text gives far more than one query's 400 fingerprints.
  std::string text;
  // 10007 is prime and i stays below it, so the 3000 words all differ: w0, w7919, w5831 and so on.
  // Varied words keep the number of distinct fingerprints high.
  for (int i = 0; i < 3000; ++i) text += "w" + std::to_string(i * 7919 % 10007) + " ";
  auto counts = store_lineage(store, text, {LineageLabel::Sensitive, "file:big"}, "a", "s", 1, 1);
  ASSERT_TRUE(counts);
  // More than 800 fingerprints means at least three queries, so a full chunk in the middle and the
  // last chunk are both covered.
  ASSERT_GT(counts->fingerprints, 2 * kFingerprintQueryChunk);

  const auto fps = text_fingerprints(text, store.fingerprint_seed());
  const std::set<std::uint64_t> distinct(fps.begin(), fps.end());
  // Taken from a set, so no fingerprint falls in two chunks. A chunk that was skipped or bound
  // with the wrong offset would show up as missing entries in found.
  const std::vector<std::uint64_t> wanted(distinct.begin(), distinct.end());
  auto matches = lineage_fingerprint_matches(store, wanted);
  ASSERT_TRUE(matches);
  std::set<std::uint64_t> found;
  for (const auto& m : *matches) {
    EXPECT_EQ(m.source, "file:big");
    found.insert(m.fp);
  }
  EXPECT_EQ(found, distinct);
  EXPECT_TRUE(lineage_fingerprint_matches(store, {})->empty());
}

// Fixes the words written to the label column, and with them the match between the enum's order
// and the name table.
TEST(LineageLabels, Names) {
  EXPECT_EQ(lineage_label_name(LineageLabel::User), "user");
  EXPECT_EQ(lineage_label_name(LineageLabel::Rule), "rule");
  EXPECT_EQ(lineage_label_name(LineageLabel::Mandate), "mandate");
  EXPECT_EQ(lineage_label_name(LineageLabel::Answer), "answer");
  EXPECT_EQ(lineage_label_name(LineageLabel::Untrusted), "untrusted");
  EXPECT_EQ(lineage_label_name(LineageLabel::Sensitive), "sensitive");
  // The message is a "b" \c once the C++ escapes are read; each quote and backslash in it must
  // gain a backslash in the output.
  EXPECT_EQ((LineageError{"a \"b\" \\c"}).debug_text(), "LineageError(\"a \\\"b\\\" \\\\c\")");
}

}  // namespace
}  // namespace korva
