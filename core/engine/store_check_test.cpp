#include "core/engine/store_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/store_recovery.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_check.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_writing.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

Json asked() { return Json(Json::Object{{"outcome", Json(Json::Object{{"kind", "ask"}})}}); }
Json allowed() { return Json(Json::Object{{"outcome", Json(Json::Object{{"kind", "allow"}})}}); }

class StoreCheckTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.path(); }
  std::filesystem::path log_path() const { return dir() / "log.db"; }
  std::filesystem::path asks_path() const { return dir() / "asks.db"; }

  void append(std::string_view kind, const Json& body) {
    auto db = open_log_db(log_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(append_log_entry(*db, kind, body, 1000));
  }

  // asks.db with its tables and, when asked for, one ask row.
  void make_asks(bool with_ask) {
    auto store = open_asks_db(asks_path());
    ASSERT_TRUE(store);
    if (with_ask) {
      ASSERT_TRUE(store->db.exec("INSERT INTO asks(id, json) VALUES('A1', '{}')"));
    }
  }

  std::string check() {
    auto fault = check_engine_stores(dir());
    return fault ? fault->file + ": " + fault->fault : "ok";
  }

  TempDir home_;
};

TEST_F(StoreCheckTest, AFreshFolderStartsFromNothing) {
  EXPECT_EQ(check(), "ok");
  // A zero-byte ledger with nothing around it is as fresh.
  write_file(log_path(), "");
  make_asks(false);
  EXPECT_EQ(check(), "ok");
  // The rules' first version is what every new folder has.
  korva::testing::build_data_folder(dir());
  EXPECT_EQ(check(), "ok");
}

// asks.db in `dir` with one ask row.
void asks_with_a_row(const std::filesystem::path& dir) {
  auto store = open_asks_db(dir / "asks.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->db.exec("INSERT INTO asks(id, json) VALUES('A1', '{}')"));
}

TEST(StoreCheck, AMissingOrEmptyLedgerInAFolderInUseIsAFault) {
  using Dir = const std::filesystem::path&;
  struct Case {
    std::string name;
    std::function<void(Dir)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing, asks stored", [](Dir d) { asks_with_a_row(d); },
       "log.db: it is missing, although the data folder shows it was in use (asks.db holds asks or approvals)"},
      {"emptied, asks stored",
       [](Dir d) {
         asks_with_a_row(d);
         write_file(d / "log.db", "");
       },
       "log.db: it is empty, although the data folder shows it was in use (asks.db holds asks or approvals)"},
      {"missing, a pass store", [](Dir d) { write_file(d / "pass-store.json", "{}"); },
       "log.db: it is missing, although the data folder shows it was in use (pass-store.json is there)"},
      {"missing, its WAL left", [](Dir d) { write_file(d / "log.db-wal", "wal bytes"); },
       "log.db: it is missing, but log.db-wal, which holds its newest entries, is still there"},
      {"emptied, its WAL left",
       [](Dir d) {
         write_file(d / "log.db", "");
         write_file(d / "log.db-wal", "wal bytes");
       },
       "log.db: it is empty, but log.db-wal, which holds its newest entries, is still there"},
      // (An ask alone beside such a ledger is what a crash before the first
      // commit leaves: see CrashWindowTest.)
      {"tables but no entries, a pass store",
       [](Dir d) {
         write_file(d / "pass-store.json", "{}");
         ASSERT_TRUE(open_log_db(d / "log.db"));
       },
       "log.db: it holds no entries, although the data folder shows it was in use (pass-store.json is there)"},
      {"garbage", [](Dir d) { write_file(d / "log.db", std::string(8192, 'x')); },
       "log.db: it cannot be read: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.setup(home.path());
    const std::string wal_before =
        std::filesystem::exists(home / "log.db-wal") ? read_file(home / "log.db-wal") : std::string("none");
    auto fault = check_engine_stores(home.path());
    EXPECT_EQ(fault ? fault->file + ": " + fault->fault : "ok", c.expected);
    // A WAL left without its database is never opened, so never lost.
    if (wal_before != "none") {
      EXPECT_EQ(read_file(home / "log.db-wal"), wal_before);
    }
  }
}

TEST_F(StoreCheckTest, RulesPastTheirFirstVersionShowTheFolderWasInUse) {
  const OwnerKey key = korva::testing::build_data_folder(dir());
  korva::testing::write_signed_rules(dir(), key, korva::testing::rule_set_from_rows(korva::testing::default_rule_rows()));
  std::filesystem::remove(log_path());
  EXPECT_EQ(check(), "log.db: it is missing, although the data folder shows it was in use (the rules are at version 2)");
}

TEST_F(StoreCheckTest, AnEmptiedAsksStoreIsAFaultWhileTheLedgerRecordsAsks) {
  append("decision", allowed());
  // Opening the store writes its tables, so a file of no bytes beside a
  // ledger with entries lost what it held, asks or not.
  write_file(asks_path(), "");
  EXPECT_EQ(check(), "asks.db: it is empty, although the ledger holds entries");
  std::filesystem::remove(asks_path());
  EXPECT_EQ(check(), "ok");

  make_asks(true);
  append("decision", asked());
  // The ask is the newest entry: a crash may have come between recording it
  // and storing it, so tables without its row prove nothing yet. The crash
  // never empties nor removes the file, though.
  std::filesystem::remove(asks_path());
  make_asks(false);
  EXPECT_EQ(check(), "ok");
  write_file(asks_path(), "");
  EXPECT_EQ(check(), "asks.db: it is empty, but the ledger records asks made before");
  std::filesystem::remove(asks_path());
  EXPECT_EQ(check(), "asks.db: it is missing, but the ledger records asks made before");
  append("decision", allowed());
  // Tables without a single record are as empty once the ask is older.
  make_asks(false);
  EXPECT_EQ(check(), "asks.db: it is empty, but the ledger records asks made before");
}

// Ask numbers continue past every ask the ledger records, so an asks store
// set aside and started again never hands out an id an agent was given.
TEST_F(StoreCheckTest, TheAsksTheLedgerRecordsAreCounted) {
  make_asks(true);
  append("decision", asked());
  append("decision", allowed());
  append("decision", asked());
  append("decision", Json(Json::Object{{"outcome", Json(Json::Object{{"ask_id", "A3"}})}}));
  const StoreCheck counted = check_engine_stores_counted(dir());
  EXPECT_FALSE(counted.fault);
  EXPECT_EQ(counted.asks_recorded, 3u);
}

// The other stores tell that a folder was in use, and which ledger entry
// they saw last: a ledger that is empty, or ends before that entry, has lost
// what it held.
TEST_F(StoreCheckTest, OtherStoresShowTheLedgerWasInUseOrLonger) {
  using Dir = const std::filesystem::path&;
  struct Case {
    std::string name;
    std::function<void(Dir)> evidence;
    std::string when_empty;
    std::string when_short;  // the ledger holds 2 entries
  };
  const auto lineage = [](Dir d, std::int64_t receipt) {
    auto db = SqliteDb::open(d / "lineage.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE lineage_values(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, hash TEXT NOT NULL, label TEXT NOT "
        "NULL, source TEXT NOT NULL, agent TEXT NOT NULL, session TEXT NOT NULL, ts INTEGER NOT NULL, receipt "
        "INTEGER)"));
    ASSERT_TRUE(db->exec("INSERT INTO lineage_values VALUES(1,'k','h','user','s','a','s',1," +
                         std::to_string(receipt) + ")"));
  };
  const auto effect = [](std::int64_t receipt) {
    return R"({"id":"fx-1","agent":"claude-code","service":"mail","irreversible":false,"handle":null,"receipt":)" +
           std::to_string(receipt) + R"(,"ts":1,"state":"active"})";
  };
  const std::string in_use = "log.db: it is empty, although the data folder shows it was in use (";
  // Past what a crash before the newest group commit can explain.
  const std::int64_t far = 2 + static_cast<std::int64_t>(kMaxEntriesNotDurable) + 1;
  const std::string far_text = std::to_string(far);
  const std::vector<Case> cases = {
      {"reads in lineage.db", [&](Dir d) { lineage(d, far); }, in_use + "lineage.db holds what agents read)",
       "log.db: it ends at entry 2, although lineage.db records entry " + far_text},
      {"files agents wrote", [](Dir d) { write_file(d / "agent-files.jsonl", "{\"k\":1}\n"); },
       in_use + "agent-files.jsonl records files agents wrote)", "ok"},
      {"lasting effects", [&](Dir d) { write_file(d / "effects.json", "[" + effect(far) + "]"); },
       in_use + "effects.json records lasting effects)",
       "log.db: it ends at entry 2, although effects.json records entry " + far_text},
      {"a journal of effects", [&](Dir d) { write_file(d / "effects.journal", effect(far + 40) + "\n"); },
       in_use + "effects.json records lasting effects)",
       "log.db: it ends at entry 2, although effects.json records entry " + std::to_string(far + 40)},
      {"a proof record",
       [](Dir d) {
         std::filesystem::create_directories(d / "proof");
         write_file(d / "proof" / "day-2026-12-01.json", "{}");
       },
       in_use + "the proof folder holds records)", "ok"},
      {"effects within the ledger", [&](Dir d) { write_file(d / "effects.json", "[" + effect(2) + "]"); },
       in_use + "effects.json records lasting effects)", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TempDir home;
      c.evidence(home.path());
      write_file(home / "log.db", "");
      auto fault = check_engine_stores(home.path());
      EXPECT_EQ(fault ? fault->file + ": " + fault->fault : "ok", c.when_empty);
      EXPECT_EQ(read_file(home / "log.db"), "");
    }
    {
      TempDir home;
      c.evidence(home.path());
      testing::write_chain(home / "log.db", 2, [](std::int64_t) {
        return std::pair<std::string, std::string>{"decision", R"({"outcome":{"kind":"allow"}})"};
      });
      auto fault = check_engine_stores(home.path());
      EXPECT_EQ(fault ? fault->file + ": " + fault->fault : "ok", c.when_short);
    }
  }
  // A ledger that recovery started afresh does not answer for the entries
  // of the chain it replaced.
  TempDir home;
  lineage(home.path(), far);
  testing::write_chain(home / "log.db", 2, [](std::int64_t seq) {
    return seq == 1 ? std::pair<std::string, std::string>{"config-change",
                                                          R"({"event":"store-recovered","file":"log.db"})"}
                    : std::pair<std::string, std::string>{"decision", R"({"outcome":{"kind":"allow"}})"};
  });
  EXPECT_FALSE(check_engine_stores(home.path()));
}

// What the service writes beside the ledger while it judges calls names an
// entry as soon as the entry is appended, before the group commit that makes
// it durable. A crash in between leaves the ledger ending a little before
// what those stores name: that is no fault, but a crash window for the
// opening to reconcile, as long as the stores name no entry more than
// kMaxEntriesNotDurable past the ledger's end and what they name past it is
// the newest they wrote. Anything else stays damage.
class CrashWindowTest : public ::testing::Test {
 protected:
  using Dir = const std::filesystem::path&;

  static void lineage(Dir d, const std::vector<std::int64_t>& receipts) {
    auto db = SqliteDb::open(d / "lineage.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE lineage_values(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, hash TEXT NOT NULL, label TEXT NOT "
        "NULL, source TEXT NOT NULL, agent TEXT NOT NULL, session TEXT NOT NULL, ts INTEGER NOT NULL, receipt "
        "INTEGER)"));
    for (const std::int64_t receipt : receipts) {
      ASSERT_TRUE(db->exec("INSERT INTO lineage_values(kind,hash,label,source,agent,session,ts,receipt) "
                           "VALUES('k','h','user','s','a','s',1," +
                           std::to_string(receipt) + ")"));
    }
  }
  static std::string effect(std::int64_t n, std::int64_t receipt) {
    return R"({"id":"fx-)" + std::to_string(n) +
           R"(","agent":"claude-code","service":"mail","irreversible":false,"handle":null,"receipt":)" +
           std::to_string(receipt) + R"(,"ts":1,"state":"pending"})";
  }
  static void effects_file(Dir d, const std::vector<std::int64_t>& receipts) {
    std::string text = "[";
    for (std::size_t i = 0; i < receipts.size(); ++i) text += (i ? "," : "") + effect(i + 1, receipts[i]);
    write_file(d / "effects.json", text + "]");
  }
  // Earlier effects in effects.json, the newest in the journal, as the
  // service leaves them.
  static void effects_journal(Dir d, const std::vector<std::int64_t>& receipts) {
    std::string file = "[";
    std::string journal;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (i + 1 < receipts.size()) {
        file += (i ? "," : "") + effect(i + 1, receipts[i]);
      } else {
        journal = effect(i + 1, receipts[i]) + "\n";
      }
    }
    write_file(d / "effects.json", file + "]");
    write_file(d / "effects.journal", journal);
  }
  static void ledger(Dir d, std::int64_t entries) {
    testing::write_chain(d / "log.db", entries, [](std::int64_t) {
      return std::pair<std::string, std::string>{"decision", R"({"outcome":{"kind":"allow"}})"};
    });
  }
  static std::string outcome(Dir d) {
    const StoreCheck checked = check_engine_stores_counted(d);
    if (checked.fault) return checked.fault->file + ": " + checked.fault->fault;
    if (!checked.crash) return "ok";
    std::string out = "crash after " + std::to_string(checked.crash->ledger_end) + " up to " +
                      std::to_string(checked.crash->named_up_to) + ":";
    for (const std::string& store : checked.crash->stores) out += " " + store;
    return out;
  }
};

TEST_F(CrashWindowTest, EachStoreAheadByAnUncommittedBatchIsACrashAndAheadByMoreIsDamage) {
  const std::int64_t bound = static_cast<std::int64_t>(kMaxEntriesNotDurable);
  struct Store {
    std::string name;
    std::function<void(Dir, const std::vector<std::int64_t>&)> write;
  };
  const std::vector<Store> stores = {
      {"lineage.db", lineage},
      {"effects.json", effects_file},
      {"effects.json", effects_journal},
  };
  struct Case {
    std::string name;
    std::vector<std::int64_t> receipts;  // in the order written; the ledger holds 4 entries
    std::string result;                  // "%" stands for the store's name
  };
  const std::vector<Case> cases = {
      {"all within the ledger", {1, 3, 4}, "ok"},
      {"one batch past its end", {1, 3, 4, 5, 6}, "crash after 4 up to 6: %"},
      {"as far as the bound", {2, 4 + bound}, "crash after 4 up to " + std::to_string(4 + bound) + ": %"},
      {"past the bound", {2, 5 + bound}, "log.db: it ends at entry 4, although % records entry " + std::to_string(5 + bound)},
      {"past the end before entries within it", {1, 5, 3, 6}, "log.db: it ends at entry 4, although % records entry 6"},
  };
  for (const Store& store : stores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(store.name + ": " + c.name);
      TempDir home;
      ledger(home.path(), 4);
      store.write(home.path(), c.receipts);
      std::string expected = c.result;
      if (const auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, store.name);
      EXPECT_EQ(outcome(home.path()), expected);
    }
  }
}

TEST_F(CrashWindowTest, BothStoresAheadAreReconciledTogether) {
  TempDir home;
  ledger(home.path(), 10);
  lineage(home.path(), {2, 9, 11, 12});
  effects_journal(home.path(), {3, 10, 13});
  EXPECT_EQ(outcome(home.path()), "crash after 10 up to 13: lineage.db effects.json");
}

// A ledger cut below what it had made durable is damage however little it
// lost: the head row, written with every commit, still names the entry cut.
TEST_F(CrashWindowTest, ALedgerCutBelowItsDurableHeadIsDamage) {
  TempDir home;
  ledger(home.path(), 6);
  lineage(home.path(), {5, 6});
  {
    auto db = SqliteDb::open(home / "log.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DELETE FROM log_entries WHERE seq > 4"));
  }
  EXPECT_TRUE(outcome(home.path()).starts_with("log.db: its head row names entry 6")) << outcome(home.path());
}

// Before the first group commit the ledger holds nothing at all, while the
// stores written as the first calls were judged already hold their records.
// Only those stores, and only as much as that first commit can hold, are
// explained by a crash; anything the person's own changes leave behind is
// written after its entry is durable and still shows the ledger was emptied.
TEST_F(CrashWindowTest, StoresAheadOfALedgerThatNeverCommittedAreACrashOnlyWithinTheFirstCommit) {
  const std::int64_t bound = static_cast<std::int64_t>(kMaxEntriesNotDurable);
  const std::string in_use = "log.db: it holds no entries, although the data folder shows it was in use (";
  struct Case {
    std::string name;
    std::function<void(Dir)> stores;
    std::string result;
  };
  const auto asks = [](Dir d, int rows) {
    auto store = open_asks_db(d / "asks.db");
    ASSERT_TRUE(store);
    for (int i = 1; i <= rows; ++i) {
      ASSERT_TRUE(store->db.exec("INSERT INTO asks(id, json) VALUES('A" + std::to_string(i) + "', '{}')"));
    }
  };
  const std::vector<Case> cases = {
      {"the first calls' records",
       [&](Dir d) {
         asks(d, 1);
         lineage(d, {1, 2});
         effects_journal(d, {2});
         write_file(d / "agent-files.jsonl", "{\"k\":1}\n");
       },
       "crash after 0 up to 2: lineage.db effects.json"},
      {"an ask alone", [&](Dir d) { asks(d, 1); }, "crash after 0 up to 0:"},
      {"a pass store beside them",
       [&](Dir d) {
         lineage(d, {1});
         write_file(d / "pass-store.json", "{}");
       },
       in_use + "pass-store.json is there, lineage.db holds what agents read)"},
      {"more asks than one commit holds", [&](Dir d) { asks(d, static_cast<int>(bound) + 1); },
       in_use + "asks.db holds asks or approvals)"},
      {"a read past the first commit", [&](Dir d) { lineage(d, {bound + 1}); },
       in_use + "lineage.db holds what agents read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ASSERT_TRUE(open_log_db(home / "log.db"));
    c.stores(home.path());
    EXPECT_EQ(outcome(home.path()), c.result);
  }
}

TEST_F(StoreCheckTest, AnUnreadableAsksStoreIsAFault) {
  append("decision", allowed());
  write_file(asks_path(), std::string(4096, 'z'));
  EXPECT_EQ(check(), "asks.db: it cannot be read: file is not a database");
}

TEST_F(StoreCheckTest, RecoveryMovesADamagedLedgerAsideAndStartsANewChain) {
  make_asks(true);
  for (int i = 0; i < 3; ++i) append("decision", allowed());
  {
    auto db = SqliteDb::open(log_path());
    ASSERT_TRUE(db->exec("UPDATE log_entries SET body='{}' WHERE seq=2"));
  }
  const std::string damaged = read_file(log_path());
  ASSERT_EQ(check(), "log.db: entry 2 was changed: its hash does not match its contents");

  const std::int64_t now = 1'797'206'400;  // 2026-12-14 00:00:00 UTC
  // A file already under the first dated name is never replaced.
  write_file(dir() / "log.db.damaged-20261214-000000", "keep me");
  auto done = recover_damaged_stores(dir(), now);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->size(), 1u);
  const StoreRecovery& step = done->front();
  EXPECT_EQ(step.fault, (StoreFault{"log.db", "entry 2 was changed: its hash does not match its contents"}));
  ASSERT_FALSE(step.moved.empty());
  EXPECT_EQ(step.moved.front(), (MovedFile{"log.db", "log.db.damaged-20261214-000000-2"}));
  EXPECT_EQ(step.entry_seq, 1);
  EXPECT_EQ(read_file(dir() / "log.db.damaged-20261214-000000"), "keep me");
  EXPECT_EQ(read_file(dir() / "log.db.damaged-20261214-000000-2"), damaged);

  // The new chain checks out and its first entry names the move.
  EXPECT_EQ(check(), "ok");
  auto db = SqliteDb::open(log_path());
  ASSERT_TRUE(db);
  auto entries = read_all_log_entries(*db);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const LogEntry& first = entries->front();
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.prev_hash, kZeroHash);
  EXPECT_EQ(first.kind, "config-change");
  // The companions the check's read-only connection left go along with it.
  EXPECT_TRUE(first.body.starts_with(
      R"({"event":"store-recovered","fault":"entry 2 was changed: its hash does not match its contents",)"
      R"("file":"log.db","moved":[{"from":"log.db","to":"log.db.damaged-20261214-000000-2"})"))
      << first.body;

  // Nothing more to do the second time.
  auto again = recover_damaged_stores(dir(), now);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(StoreCheckTest, RecoveryOfTheAsksStoreIsRecordedInTheIntactLedger) {
  make_asks(true);
  append("decision", asked());
  append("decision", allowed());
  write_file(asks_path(), "");
  ASSERT_EQ(check(), "asks.db: it is empty, but the ledger records asks made before");

  auto done = recover_damaged_stores(dir(), 1'797'206'400);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(done->front().moved, (std::vector<MovedFile>{{"asks.db", "asks.db.damaged-20261214-000000"}}));
  EXPECT_EQ(done->front().entry_seq, 3);
  EXPECT_FALSE(std::filesystem::exists(asks_path()));
  EXPECT_TRUE(std::filesystem::exists(dir() / "asks.db.damaged-20261214-000000"));
  // The asks recorded before the move are no longer expected in asks.db.
  EXPECT_EQ(check(), "ok");
  auto db = ReadOnlyDb::open(log_path());
  ASSERT_TRUE(db);
  auto summary = check_whole_ledger(*db);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 3u);
}

TEST_F(StoreCheckTest, TheEngineDoesNotOpenOverADamagedStoreNorTouchIt) {
  korva::testing::build_data_folder(dir());
  append("decision", allowed());
  {
    auto db = SqliteDb::open(log_path());
    ASSERT_TRUE(db->exec("DELETE FROM log_entries WHERE seq=(SELECT MAX(seq) FROM log_entries)"));
  }
  const std::string before = read_file(log_path());
  auto engine = engine_open(dir());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), EngineOpenError::Kind::Damaged);
  EXPECT_EQ(engine.error().file(), "log.db");
  EXPECT_TRUE(engine.error().text().starts_with("damaged: log.db: its head row names entry ")) << engine.error().text();
  EXPECT_EQ(read_file(log_path()), before);
  // asks.db is not created over a damaged ledger either.
  EXPECT_FALSE(std::filesystem::exists(asks_path()));
}

// Whether the ledger records asks that an empty asks.db has lost, on a short
// ledger and on one long enough to be read in ranges: only a decision that
// asked counts, only before the newest entry, and only after the last time
// asks.db was moved aside.
TEST(StoreCheckAsks, AnEmptyAsksStoreIsJudgedByTheAsksTheLedgerRecords) {
  const std::string ask = R"({"outcome":{"kind":"ask"}})";
  const std::string parked = R"({"outcome":{"ask_id":"A7"}})";
  const std::string allow = R"({"outcome":{"kind":"allow"}})";
  const std::string asks_moved = R"({"event":"store-recovered","file":"asks.db","fault":"it is empty"})";
  const std::string log_moved = R"({"event":"store-recovered","file":"log.db","fault":"it is empty"})";
  const std::string lost = "asks.db: it is empty, but the ledger records asks made before";
  struct Case {
    std::string name;
    // Entries placed at fractions of the ledger: at a quarter, at half and
    // as the newest entry; every other entry allows.
    std::pair<std::string, std::string> quarter, half, newest;
    std::string result;
  };
  const std::pair<std::string, std::string> plain{"decision", allow};
  const std::vector<Case> cases = {
      {"no asks", plain, plain, plain, "ok"},
      {"an ask", {"decision", ask}, plain, plain, lost},
      {"a parked ask", plain, {"decision", parked}, plain, lost},
      {"an ask as the newest entry only", plain, plain, {"decision", ask}, "ok"},
      {"an ask before asks.db was moved aside", {"decision", ask}, {"config-change", asks_moved}, plain, "ok"},
      {"an ask after asks.db was moved aside", {"config-change", asks_moved}, {"decision", ask}, plain, lost},
      {"an ask before log.db was moved aside", {"decision", ask}, {"config-change", log_moved}, plain, lost},
      {"ask texts in another kind", {"config-change", ask}, {"answer", parked}, plain, "ok"},
  };
  for (const std::int64_t n : {std::int64_t{12}, std::int64_t{40000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + std::to_string(n) + " entries");
      TempDir home;
      testing::write_chain(home / "log.db", n, [&](std::int64_t seq) {
        return seq == n / 4 ? c.quarter : seq == n / 2 ? c.half : seq == n ? c.newest : plain;
      });
      ASSERT_TRUE(open_asks_db(home / "asks.db"));
      auto fault = check_engine_stores(home.path());
      EXPECT_EQ(fault ? fault->file + ": " + fault->fault : "ok", c.result);
    }
  }
}

}  // namespace
}  // namespace korva
