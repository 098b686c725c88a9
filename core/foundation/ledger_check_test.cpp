#include "core/foundation/ledger_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/ledger_writing.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;

Json decision(int i) { return Json(Json::Object{{"agent", "claude-code"}, {"i", i}}); }

class LedgerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_log_db(path());
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  std::filesystem::path path() const { return dir_ / "log.db"; }

  void append_many(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(append_log_entry(db_, "decision", decision(i), 1000 + i));
  }

  void exec(std::string_view sql) {
    auto ok = db_.exec(sql);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // The check as the engine runs it: on its own read-only connection.
  std::expected<LedgerSummary, LedgerFault> check() {
    auto db = ReadOnlyDb::open(path());
    if (!db) return std::unexpected(LedgerFault{"open failed: " + db.error().message});
    return check_whole_ledger(*db);
  }

  std::string fault() {
    auto result = check();
    return result ? std::string("intact") : result.error().text;
  }

  TempDir dir_;
  SqliteDb db_;
};

TEST_F(LedgerCheckTest, AnIntactLedgerIsCountedToItsHead) {
  append_many(10);
  auto result = check();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, (LedgerSummary{.empty = false, .count = 10, .last_seq = 10}));
}

TEST_F(LedgerCheckTest, ALedgerWithoutEntriesOrWithoutTablesIsEmpty) {
  auto result = check();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(result->empty);

  // A database file with no ledger tables at all, as a new file has.
  TempDir other;
  { ASSERT_TRUE(SqliteDb::open(other / "log.db")->exec("CREATE TABLE x(y)")); }
  auto db = ReadOnlyDb::open(other / "log.db");
  ASSERT_TRUE(db);
  auto bare = check_whole_ledger(*db);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty);
}

// Every way of damaging a ledger of ten entries, and the fault it gives.
TEST_F(LedgerCheckTest, EachDamageIsFoundAndNamed) {
  struct Case {
    std::string name;
    std::string sql;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"body edited", "UPDATE log_entries SET body=replace(body,'\"i\":4','\"i\":40') WHERE seq=4",
       "entry 4 was changed: its hash does not match its contents"},
      {"kind edited", "UPDATE log_entries SET kind='answer' WHERE seq=2",
       "entry 2 was changed: its hash does not match its contents"},
      {"time edited", "UPDATE log_entries SET ts=1 WHERE seq=9",
       "entry 9 was changed: its hash does not match its contents"},
      {"middle row deleted", "DELETE FROM log_entries WHERE seq=5", "entries are missing before entry 6"},
      {"first row deleted", "DELETE FROM log_entries WHERE seq=1", "entries are missing before entry 2"},
      {"last row deleted", "DELETE FROM log_entries WHERE seq=10",
       "its head row names entry 10, but the newest entry is 9"},
      {"last row and head rewound",
       "DELETE FROM log_entries WHERE seq=10; UPDATE log_meta SET v='9:' || "
       "(SELECT hash FROM log_entries WHERE seq=8) WHERE k='head'",
       "its head row does not match the newest entry, 9"},
      {"every row deleted", "DELETE FROM log_entries", "it holds no entries, but its head row names entry 10"},
      {"head row deleted", "DELETE FROM log_meta WHERE k='head'",
       "its head row, which names the newest entry, is missing"},
      {"head row garbled", "UPDATE log_meta SET v='x' WHERE k='head'",
       "its head row does not match the newest entry, 10"},
      {"prev hash edited",
       "UPDATE log_entries SET prev_hash=(SELECT hash FROM log_entries WHERE seq=1) WHERE seq=3",
       "entry 3 does not link to the entry before it"},
      {"body stored as a blob", "UPDATE log_entries SET body=CAST(body AS BLOB) WHERE seq=3",
       "entry 3 cannot be read: a column that holds text holds something else"},
      {"hash stored as a blob", "UPDATE log_entries SET hash=CAST(hash AS BLOB) WHERE seq=7",
       "entry 7 cannot be read: a column that holds text holds something else"},
      {"time stored as text", "UPDATE log_entries SET ts='soon' WHERE seq=3",
       "the entry after entry 2 cannot be read: its seq or time is not a whole number"},
      {"body not UTF-8", "UPDATE log_entries SET body=CAST(x'7bff7d' AS TEXT) WHERE seq=6",
       "entry 6 cannot be read: its text is not UTF-8"},
      {"meta table dropped", "DROP TABLE log_meta", "its table of head and anchor rows is missing"},
      {"entries table dropped", "DROP TABLE log_entries", "its table of entries is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_log_db(dir / "log.db");
    ASSERT_TRUE(db);
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(append_log_entry(*db, "decision", decision(i), 1000 + i));
    auto ok = db->exec(c.sql);
    ASSERT_TRUE(ok) << ok.error().message;
    auto ro = ReadOnlyDb::open(dir / "log.db");
    ASSERT_TRUE(ro);
    auto result = check_whole_ledger(*ro);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.fault);
  }
}

TEST_F(LedgerCheckTest, AnEditWhoseHashIsRecomputedBreaksTheNextLink) {
  append_many(6);
  const auto entries = read_all_log_entries(db_);
  ASSERT_TRUE(entries);
  const LogEntry& e = (*entries)[4];
  const std::string body = R"({"agent":"claude-code","i":500})";
  auto stmt = db_.prepare("UPDATE log_entries SET body=?1, hash=?2 WHERE seq=5");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, body));
  ASSERT_TRUE(stmt->bind(2, log_entry_hash(e.seq, e.ts, e.kind, body, e.prev_hash)));
  ASSERT_TRUE(stmt->run());
  EXPECT_EQ(fault(), "entry 6 does not link to the entry before it");
}

TEST_F(LedgerCheckTest, AFileCutShortCannotBeRead) {
  // Enough entries to fill many pages, checkpointed into the file itself.
  exec("PRAGMA synchronous=OFF");
  append_many(400);
  db_ = SqliteDb();  // the last connection's close moves the WAL into the file
  const auto size = std::filesystem::file_size(path());
  std::filesystem::resize_file(path(), size / 2);
  EXPECT_EQ(fault(), "it cannot be read: database disk image is malformed");
}

TEST_F(LedgerCheckTest, TheChainContinuesFromTheAnchor) {
  // Entries 42 and 43 after an anchor that stands for entry 41.
  const std::string anchor_hash(64, 'a');
  Json payload(Json::Object{{"seq", 41}, {"hash", anchor_hash}, {"pruned_before_ts", 5}});
  const OwnerKey key{ed25519::Seed{}};
  const SignedDoc doc = sign_canonical(key, canonical_json(payload));
  auto stmt = db_.prepare("INSERT INTO log_meta(k, v) VALUES('anchor', ?1)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, signed_doc_write_compact(doc)));
  ASSERT_TRUE(stmt->run());
  append_many(2);
  auto result = check();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->count, 2u);
  EXPECT_EQ(result->last_seq, 43);

  // An envelope whose payload is not an anchor is a damaged anchor.
  const SignedDoc bad = sign_canonical(key, R"({"seq":"x"})");
  auto update = db_.prepare("UPDATE log_meta SET v=?1 WHERE k='anchor'");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind(1, signed_doc_write_compact(bad)));
  ASSERT_TRUE(update->run());
  EXPECT_TRUE(fault().starts_with("its anchor row cannot be read: ")) << fault();
}

TEST_F(LedgerCheckTest, TheCheckChangesNothingInTheFile) {
  append_many(5);
  exec("UPDATE log_entries SET body='{}' WHERE seq=2");
  db_ = SqliteDb();
  const std::string before = korva::testing::read_file(path());
  EXPECT_EQ(fault(), "entry 2 was changed: its hash does not match its contents");
  EXPECT_EQ(korva::testing::read_file(path()), before);
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// A ledger long enough that its hashes are checked on the walk's helper
// threads, damaged in two places: the first damaged entry is the one named,
// whichever of the two checks finds it.
TEST(LedgerCheckLong, TheFirstDamagedEntryIsNamedAcrossManyBatches) {
  constexpr std::int64_t kEntries = 20000;
  struct Case {
    std::string name;
    std::string sql;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"intact", "", "intact"},
      {"one body edited", "UPDATE log_entries SET body='{}' WHERE seq=13001",
       "entry 13001 was changed: its hash does not match its contents"},
      {"an edit before a gap",
       "UPDATE log_entries SET body='{}' WHERE seq=5000; DELETE FROM log_entries WHERE seq=17000",
       "entry 5000 was changed: its hash does not match its contents"},
      {"a gap before an edit",
       "UPDATE log_entries SET body='{}' WHERE seq=17000; DELETE FROM log_entries WHERE seq=6000",
       "entries are missing before entry 6001"},
      {"the last entry edited", "UPDATE log_entries SET ts=0 WHERE seq=20000",
       "entry 20000 was changed: its hash does not match its contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto db = open_log_db(dir / "log.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("BEGIN"));
      auto insert = db->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
      ASSERT_TRUE(insert);
      std::string prev(kZeroHash);
      for (std::int64_t seq = 1; seq <= kEntries; ++seq) {
        const std::string body = canonical_json(decision(static_cast<int>(seq)));
        const std::string hash = log_entry_hash(seq, 1000 + seq, "decision", body, prev);
        ASSERT_TRUE(insert->bind(1, seq));
        ASSERT_TRUE(insert->bind(2, 1000 + seq));
        ASSERT_TRUE(insert->bind(3, std::string_view("decision")));
        ASSERT_TRUE(insert->bind(4, body));
        ASSERT_TRUE(insert->bind(5, prev));
        ASSERT_TRUE(insert->bind(6, hash));
        ASSERT_TRUE(insert->run());
        insert->reset();
        prev = hash;
      }
      auto head = db->prepare("INSERT INTO log_meta(k, v) VALUES('head', ?1)");
      ASSERT_TRUE(head);
      ASSERT_TRUE(head->bind(1, std::to_string(kEntries) + ":" + prev));
      ASSERT_TRUE(head->run());
      ASSERT_TRUE(db->exec("COMMIT"));
      if (!c.sql.empty()) {
        ASSERT_TRUE(db->exec(c.sql));
      }
    }
    auto ro = ReadOnlyDb::open(dir / "log.db");
    ASSERT_TRUE(ro);
    auto result = check_whole_ledger(*ro);
    EXPECT_EQ(result ? std::string("intact") : result.error().text, c.fault);
    if (result) {
      EXPECT_EQ(result->count, static_cast<std::uint64_t>(kEntries));
    }
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

using testing::write_chain;

std::pair<std::string, std::string> plain_decision(std::int64_t seq) {
  return {"decision", canonical_json(decision(static_cast<int>(seq)))};
}

std::string check_text(const std::filesystem::path& path) {
  auto ro = ReadOnlyDb::open(path);
  if (!ro) return "open failed: " + ro.error().message;
  auto result = check_whole_ledger(*ro);
  if (!result) return result.error().text;
  return "intact, " + std::to_string(result->count) + " entries to " + std::to_string(result->last_seq);
}

// A ledger long enough to be read in several ranges at once, damaged at and
// around the places where the ranges meet, at its ends and outside the seqs
// it should hold: each fault is the one the ordered walk names, whichever
// range holds it.
TEST(LedgerCheckRanges, DamageWhereTheRangesMeetIsNamedLikeTheOrderedWalk) {
  constexpr std::int64_t kEntries = 40000;
  struct Case {
    std::string name;
    std::string sql;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"intact", "", "intact, 40000 entries to 40000"},
      {"the first row of a middle range deleted", "DELETE FROM log_entries WHERE seq=20001",
       "entries are missing before entry 20002"},
      {"the last row of a range deleted", "DELETE FROM log_entries WHERE seq=20000",
       "entries are missing before entry 20001"},
      {"a link into a range edited",
       "UPDATE log_entries SET prev_hash=(SELECT hash FROM log_entries WHERE seq=5) WHERE seq=10001",
       "entry 10001 does not link to the entry before it"},
      {"a body at a range's start edited", "UPDATE log_entries SET body='{}' WHERE seq=30001",
       "entry 30001 was changed: its hash does not match its contents"},
      {"a body at a range's start stored as a blob",
       "UPDATE log_entries SET body=CAST(body AS BLOB) WHERE seq=13334",
       "entry 13334 cannot be read: a column that holds text holds something else"},
      {"two faults in different ranges", "DELETE FROM log_entries WHERE seq=35000; "
                                         "UPDATE log_entries SET body='{}' WHERE seq=26667",
       "entry 26667 was changed: its hash does not match its contents"},
      {"the first entry deleted", "DELETE FROM log_entries WHERE seq=1", "entries are missing before entry 2"},
      {"the newest entry edited", "UPDATE log_entries SET ts=0 WHERE seq=40000",
       "entry 40000 was changed: its hash does not match its contents"},
      {"the newest entry deleted", "DELETE FROM log_entries WHERE seq=40000",
       "its head row names entry 40000, but the newest entry is 39999"},
      {"a row far past the newest",
       "INSERT INTO log_entries SELECT 1000000000000, ts, kind, body, prev_hash, hash FROM log_entries WHERE seq=7",
       "entries are missing before entry 1000000000000"},
      {"a row before the first", "INSERT INTO log_entries SELECT -5, ts, kind, body, prev_hash, hash FROM log_entries "
                                 "WHERE seq=7",
       "entries are missing before entry -5"},
      {"a row at the largest seq",
       "INSERT INTO log_entries SELECT 9223372036854775807, ts, kind, body, prev_hash, hash FROM log_entries "
       "WHERE seq=7",
       "entries are missing before entry 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_chain(dir / "log.db", kEntries, plain_decision);
    if (!c.sql.empty()) {
      auto db = SqliteDb::open(dir / "log.db");
      ASSERT_TRUE(db);
      auto ok = db->exec(c.sql);
      ASSERT_TRUE(ok) << ok.error().message;
    }
    EXPECT_EQ(check_text(dir / "log.db"), c.result);
  }
}

// A table of entries laid out otherwise than the ledger lays it out (here
// without seq as its row key, so seqs need not be whole numbers) is walked
// in seq order whatever its length: a row whose seq is text sorts after
// every number and would be in no range of numbers.
TEST(LedgerCheckRanges, ATableOfAnotherLayoutIsWalkedInOrder) {
  constexpr std::int64_t kEntries = 40000;
  for (const bool text_seq : {false, true}) {
    SCOPED_TRACE(text_seq ? "with a row whose seq is text" : "intact");
    TempDir dir;
    {
      auto db = SqliteDb::open(dir / "log.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE log_entries (seq, ts, kind, body, prev_hash, hash);"
                           "CREATE TABLE log_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
    }
    // The ledger's own writer fills it: only the layout differs.
    write_chain(dir / "log.db", kEntries, plain_decision);
    if (text_seq) {
      auto db = SqliteDb::open(dir / "log.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec(
          "INSERT INTO log_entries SELECT 'x', ts, kind, body, prev_hash, hash FROM log_entries WHERE seq=40000"));
    }
    EXPECT_EQ(check_text(dir / "log.db"),
              text_seq ? "the entry after entry 40000 cannot be read: its seq or time is not a whole number"
                       : "intact, 40000 entries to 40000");
  }
}

// What a search finds is the same on a short ledger, walked in order, and on
// a long one, read in ranges: the kind must match, every text of all_of and
// one of any_of must be in the body, and the two newest hits are kept even
// when they lie in different ranges.
TEST(LedgerCheckSearch, TheTwoNewestHitsOfEachSearchAreFoundAndAllAreCounted) {
  const LedgerSearch recovered{.kind = "config-change", .all_of = {R"("a":1)", R"("b":2)"}, .any_of = {}};
  const LedgerSearch asked{.kind = "decision", .all_of = {}, .any_of = {R"("o":{"k":"ask"})", R"("o":{"id":)"}};
  const LedgerSearch none{.kind = "grant", .all_of = {}, .any_of = {}};
  const LedgerSearch searches[] = {recovered, asked, none};
  for (const std::int64_t n : {std::int64_t{60}, std::int64_t{40000}}) {
    SCOPED_TRACE(n);
    // Hits and near misses spread over the whole ledger.
    std::map<std::int64_t, std::pair<std::string, std::string>> special = {
        {3, {"decision", R"({"o":{"k":"ask"}})"}},
        {n / 4 + 1, {"config-change", R"({"a":1,"b":2})"}},
        {n / 4 + 2, {"config-change", R"({"a":1})"}},                        // one text of all_of only
        {n / 2, {"decision", R"({"a":1,"b":2})"}},                           // the wrong kind
        {n / 2 + 1, {"decision", R"({"o":{"k":"allow"},"x":{"o":{"id":7}}})"}},  // the second place the lead is
        {3 * n / 4, {"decision", R"({"o":{"k":"asked"}})"}},                 // the lead without a text
        {3 * n / 4 + 1, {"answer", R"({"o":{"k":"ask"}})"}},                 // the wrong kind
        {n - 1, {"config-change", R"({"b":2,"a":1})"}},
        {n, {"decision", R"({"o":{"id":"A9"}})"}},
    };
    TempDir dir;
    write_chain(dir / "log.db", n, [&](std::int64_t seq) {
      auto it = special.find(seq);
      return it != special.end() ? it->second : plain_decision(seq);
    });
    auto ro = ReadOnlyDb::open(dir / "log.db");
    ASSERT_TRUE(ro);
    auto result = check_whole_ledger(*ro, searches);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->count, static_cast<std::uint64_t>(n));
    ASSERT_EQ(result->hits.size(), 3u);
    // The long ledger is read in ranges: the counts of each are added up.
    EXPECT_EQ(result->hits[0], (LedgerSearchHits{n - 1, n / 4 + 1, 2}));
    EXPECT_EQ(result->hits[1], (LedgerSearchHits{n, n / 2 + 1, 3}));
    EXPECT_EQ(result->hits[2], LedgerSearchHits{});
  }
}

}  // namespace
}  // namespace korva
