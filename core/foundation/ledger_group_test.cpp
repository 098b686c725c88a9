// Group commit, the chain head the connection keeps in memory, and reading
// the ledger by kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

Json obj(Json::Object members) { return Json(std::move(members)); }

// An insert whose body holds "refuse-me" is refused by the database itself,
// the way a full disk or a damaged page would refuse it, but on demand.
constexpr std::string_view kRefuseMarked =
    "CREATE TRIGGER refuse_marked BEFORE INSERT ON log_entries WHEN NEW.body LIKE '%refuse-me%' "
    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";

class LedgerGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open();
    exec(db_, kRefuseMarked);
  }

  SqliteDb open() {
    auto db = open_log_db(dir_.path() / "log.db");
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : SqliteDb();
  }

  static void exec(SqliteDb& db, std::string_view sql) {
    auto ok = db.exec(sql);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  static std::int64_t append(SqliteDb& db, std::string_view text) {
    auto e = append_log_entry(db, "decision", obj({{"text", Json(text)}}), 1000);
    EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().text());
    return e ? e->seq : 0;
  }

  // What a connection that is not the writer's sees: the whole chain must
  // check out, and the head row must name the newest entry.
  std::vector<LogEntry> committed() {
    SqliteDb reader = open();
    auto entries = read_all_log_entries(reader);
    EXPECT_TRUE(entries) << entries.error().text();
    if (!entries) return {};
    const ChainCheck check = check_log_chain(*entries);
    EXPECT_TRUE(check.has_value()) << "chain broken at " << check.error().seq;
    auto head = reader.prepare("SELECT v FROM log_meta WHERE k='head'");
    const bool has_head = head && head->step().value_or(false);
    if (entries->empty()) {
      EXPECT_FALSE(has_head);
    } else {
      EXPECT_TRUE(has_head);
      if (has_head) {
        EXPECT_EQ(head->column_text(0).value_or(""),
                  std::to_string(entries->back().seq) + ":" + entries->back().hash);
      }
    }
    return *entries;
  }

  static std::vector<std::string> texts(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) out.emplace_back(json_str_ref(parse_json(e.body).value_or(Json()), "text"));
    return out;
  }

  testing::TempDir dir_;
  SqliteDb db_;
};

TEST_F(LedgerGroupTest, AGroupWritesInOneCommitAndAFailedAppendTakesBackOnlyItself) {
  append(db_, "before");
  LogGroup group(db_);
  const std::uint64_t start = group.appended();
  EXPECT_EQ(append(db_, "first"), 2);
  const std::uint64_t after_first = group.appended();
  auto refused = append_log_entry(db_, "decision", obj({{"text", Json("refuse-me")}}), 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LogError::Kind::Db);
  const std::uint64_t after_refused = group.appended();
  EXPECT_EQ(append(db_, "third"), 3);  // the refused entry left no gap

  // Nothing of the group is visible to another connection before its commit.
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"before"}));
  ASSERT_TRUE(group.commit());
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"before", "first", "third"}));
  EXPECT_EQ(after_first - start, 1u);
  EXPECT_EQ(after_refused, after_first);
  EXPECT_TRUE(group.kept(start, group.appended()));
}

TEST_F(LedgerGroupTest, AFailedGroupCommitLosesItsEntriesAndTheHeadIsReadAgain) {
  append(db_, "before");
  // A deferred foreign key that is broken makes COMMIT itself fail while
  // every statement before it succeeded: the failure a full disk gives.
  exec(db_, "PRAGMA foreign_keys=ON");
  exec(db_, "CREATE TABLE parent(id INTEGER PRIMARY KEY)");
  exec(db_, "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    LogGroup group(db_);
    EXPECT_EQ(append(db_, "kept"), 2);
    ASSERT_TRUE(group.commit());
    const std::uint64_t from = group.appended();
    EXPECT_EQ(append(db_, "lost-1"), 3);
    EXPECT_EQ(append(db_, "lost-2"), 4);
    const std::uint64_t to = group.appended();
    exec(db_, "INSERT INTO child(p) VALUES (7)");
    EXPECT_FALSE(group.commit());
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_FALSE(group.kept(from, to));
    EXPECT_FALSE(group.kept(to - 1, to));
    EXPECT_TRUE(group.kept(0, from));

    // The group goes on: the next entry follows what is really stored.
    const std::uint64_t again = group.appended();
    EXPECT_EQ(append(db_, "after"), 3);
    ASSERT_TRUE(group.commit());
    EXPECT_TRUE(group.kept(again, group.appended()));
  }
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"before", "kept", "after"}));
  // Outside the group appends commit on their own again.
  EXPECT_EQ(append(db_, "alone"), 4);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(texts(committed()).back(), "alone");
}

TEST_F(LedgerGroupTest, TheHeadInMemoryStaysRightAcrossFailuresRollbacksAndOtherWriters) {
  EXPECT_EQ(append(db_, "one"), 1);
  // A refused append on its own.
  EXPECT_FALSE(append_log_entry(db_, "decision", obj({{"text", Json("refuse-me")}}), 1000));
  EXPECT_EQ(append(db_, "two"), 2);

  // Appends inside a transaction the caller rolls back whole.
  exec(db_, "BEGIN");
  EXPECT_EQ(append(db_, "undone-3"), 3);
  EXPECT_EQ(append(db_, "undone-4"), 4);
  exec(db_, "ROLLBACK");
  EXPECT_EQ(append(db_, "three"), 3);

  // Another connection writes in between.
  SqliteDb other = open();
  EXPECT_EQ(append(other, "four-elsewhere"), 4);
  EXPECT_EQ(append(db_, "five"), 5);
  EXPECT_EQ(append(other, "six-elsewhere"), 6);

  // The writer's own connection changes the rows by hand.
  EXPECT_EQ(append(db_, "seven"), 7);
  exec(db_, "DELETE FROM log_entries WHERE seq = 7");
  EXPECT_EQ(append(db_, "seven-again"), 7);

  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"one", "two", "three", "four-elsewhere", "five",
                                                          "six-elsewhere", "seven-again"}));
}

TEST_F(LedgerGroupTest, MakingTheLogDurableCommitsTheOpenGroupAndDoesNothingOutsideOne) {
  ASSERT_TRUE(make_log_durable(db_));
  append(db_, "alone");
  ASSERT_TRUE(make_log_durable(db_));
  LogGroup group(db_);
  append(db_, "grouped");
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"alone"}));
  ASSERT_TRUE(make_log_durable(db_));
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"alone", "grouped"}));
  append(db_, "later");
  EXPECT_EQ(texts(committed()).size(), 2u);
}

TEST_F(LedgerGroupTest, AGroupLeftWithoutACommitCommitsWhenItEnds) {
  {
    LogGroup group(db_);
    append(db_, "a");
    append(db_, "b");
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"a", "b"}));
}

// The connection's sync level: 1 is NORMAL (a commit does not wait for the
// disk), 2 is FULL.
std::int64_t sync_level(SqliteDb& db) {
  auto stmt = db.prepare("PRAGMA synchronous");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0).value_or(-1);
}

TEST_F(LedgerGroupTest, ADeferredGroupLowersTheSyncLevelOnlyWhileItIsOpen) {
  ASSERT_EQ(sync_level(db_), 2);
  {
    LogGroup group(db_, LogGroupSync::Deferred);
    EXPECT_EQ(sync_level(db_), 1);
    append(db_, "one");
    append(db_, "two");
    ASSERT_TRUE(group.commit_unsynced());
    // Committed: another connection sees it and later entries chain on it.
    EXPECT_EQ(texts(committed()), (std::vector<std::string>{"one", "two"}));
    append(db_, "three");
    // Inside the group, making the log durable still commits and syncs.
    ASSERT_TRUE(make_log_durable(db_));
    EXPECT_EQ(texts(committed()).size(), 3u);
    EXPECT_FALSE(append_log_entry(db_, "decision", obj({{"text", Json("refuse-me")}}), 1000));
    append(db_, "four");
  }
  // Ended with a commit of what was open, and the level is back for every
  // commit that follows, alone or in an ordinary group.
  EXPECT_EQ(sync_level(db_), 2);
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"one", "two", "three", "four"}));
  append(db_, "alone");
  {
    LogGroup group(db_);
    EXPECT_EQ(sync_level(db_), 2);
    append(db_, "grouped");
    ASSERT_TRUE(group.commit_unsynced());
  }
  EXPECT_EQ(texts(committed()).back(), "grouped");
}

TEST_F(LedgerGroupTest, AFailedDeferredCommitLosesItsEntriesAndRestoresTheLevel) {
  exec(db_, "PRAGMA foreign_keys=ON");
  exec(db_, "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
            "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TRIGGER doom AFTER INSERT ON log_entries WHEN NEW.body LIKE '%doomed%' "
            "BEGIN INSERT INTO child(p) VALUES (7); END;");
  append(db_, "kept");
  {
    LogGroup group(db_, LogGroupSync::Deferred);
    const std::uint64_t from = group.appended();
    append(db_, "doomed");
    EXPECT_FALSE(group.commit_unsynced());
    EXPECT_FALSE(group.kept(from, group.appended()));
    append(db_, "after");
    ASSERT_TRUE(group.commit_unsynced());
  }
  EXPECT_EQ(sync_level(db_), 2);
  const std::vector<LogEntry> entries = committed();
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"kept", "after"}));
  // Everything is copied into the database file, so nothing is left that
  // only a sync of the write-ahead file would make durable.
  EXPECT_TRUE(checkpoint_log(db_));
}

class LedgerByKindTest : public LedgerGroupTest {};

TEST_F(LedgerByKindTest, StepsThroughOneKindInSeqOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"decision", "d1"}, {"pass", "p1"}, {"second_key", "s1"}, {"pass", "p2"}, {"decision", "d2"}, {"pass", "p3"},
  };
  for (const auto& [kind, text] : rows) ASSERT_TRUE(append_log_entry(db_, kind, obj({{"text", Json(text)}}), 5));
  const std::vector<LogEntry> all = committed();

  std::vector<LogEntry> passes;
  ASSERT_TRUE(for_each_log_entry_of_kind(db_, "pass", [&](const LogEntry& e) { passes.push_back(e); }));
  std::vector<LogEntry> expected;
  for (const LogEntry& e : all) {
    if (e.kind == "pass") expected.push_back(e);
  }
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(texts(passes), (std::vector<std::string>{"p1", "p2", "p3"}));

  int none = 0;
  ASSERT_TRUE(for_each_log_entry_of_kind(db_, "grant", [&](const LogEntry&) { ++none; }));
  EXPECT_EQ(none, 0);
}

TEST_F(LedgerByKindTest, ReadsThroughTheKindIndexRatherThanTheWholeLedger) {
  auto plan = db_.prepare(
      "EXPLAIN QUERY PLAN SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries WHERE kind = ?1 ORDER BY seq");
  ASSERT_TRUE(plan);
  std::string details;
  while (plan->step().value_or(false)) details += plan->column_text(3).value_or("") + ";";
  EXPECT_NE(details.find("USING INDEX log_entries_kind"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;  // no sort of what was read
}

TEST_F(LedgerByKindTest, ARowOfAnotherShapeFailsTheRead) {
  append(db_, "fine");
  ASSERT_TRUE(append_log_entry(db_, "pass", obj({{"n", 1}}), 5));
  exec(db_, "INSERT INTO log_entries(seq, ts, kind, body, prev_hash, hash) VALUES (3, 5, 'pass', X'FF', 'x', 'y')");
  int seen = 0;
  auto read = for_each_log_entry_of_kind(db_, "pass", [&](const LogEntry&) { ++seen; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), LogError::Kind::Db);
  EXPECT_EQ(seen, 1);  // what came before the bad row was handed over
}

// Stands in for the service's writer thread: keeps what is handed over and
// stores it, through its own connection, when the group settles or when the
// test says so. A refusal holds until cleared, as the writer's does.
class StoreWhenAsked : public LogHandOff {
 public:
  StoreWhenAsked(SqliteDb db, LogStoreSteps steps = {}) : db_(std::move(db)), steps_(std::move(steps)) {}

  void hand_over(std::uint64_t first, std::vector<LogEntry> entries, Release release) override {
    queued_.push_back(Queued{first, std::move(entries), std::move(release)});
  }
  bool settle() override {
    for (Queued& q : queued_) {
      std::uint64_t durable_end = q.first;
      if (!refused_) {
        const LogStoreResult stored = store_log_entries(db_, q.entries, steps_);
        durable_end = q.first + stored.stored;
        refused_ = stored.error.has_value();
      }
      if (q.release) released.push_back(durable_end);
    }
    queued_.clear();
    return !refused_;
  }
  std::size_t waiting_entries() const override {
    std::size_t n = 0;
    for (const Queued& q : queued_) n += q.entries.size();
    return n;
  }
  std::size_t queued() const { return queued_.size(); }
  void clear_refusal() { refused_ = false; }

  std::vector<std::uint64_t> released;  // the durable end each release was given

 private:
  struct Queued {
    std::uint64_t first;
    std::vector<LogEntry> entries;
    Release release;
  };
  SqliteDb db_;
  LogStoreSteps steps_;
  std::vector<Queued> queued_;
  bool refused_ = false;
};

class LedgerHandOffTest : public LedgerGroupTest {
 protected:
  static std::vector<LogEntry> append_all(SqliteDb& db, const std::vector<std::string>& texts) {
    std::vector<LogEntry> out;
    for (const std::string& text : texts) {
      auto e = append_log_entry(db, "decision", obj({{"text", Json(text)}}), 1000);
      EXPECT_TRUE(e) << text;
      if (e) out.push_back(*e);
    }
    return out;
  }
};

TEST_F(LedgerHandOffTest, EntriesHandedToTheWriterAreStoredByteForByteAsDirectAppends) {
  // The same appends, one ledger written directly and one through a
  // hand-off; the bodies' members come in another order each time.
  const std::vector<std::tuple<std::string, Json, std::int64_t>> appends = {
      {"decision", obj({{"b", Json(1)}, {"a", Json("x")}}), 1000},
      {"read-observed", obj({{"source", Json("Read")}, {"chars", Json(12)}}), 999},
      {"pass", obj({{"z", Json::array()}, {"text", Json("p\u00e9")}}), 1001},
  };
  testing::TempDir direct_dir;
  auto direct = open_log_db(direct_dir.path() / "log.db");
  ASSERT_TRUE(direct);
  append(*direct, "before");
  append(db_, "before");
  for (const auto& [kind, body, ts] : appends) ASSERT_TRUE(append_log_entry(*direct, kind, body, ts));

  StoreWhenAsked writer(open());
  {
    LogGroup group(db_, writer);
    std::uint64_t first = group.appended();
    for (const auto& [kind, body, ts] : appends) ASSERT_TRUE(append_log_entry(db_, kind, body, ts));
    // Built and chained in memory; nothing is in the database yet.
    EXPECT_EQ(texts(committed()), (std::vector<std::string>{"before"}));
    group.hand_over([](std::uint64_t) { return std::size_t{0}; });
    EXPECT_EQ(texts(committed()).size(), 1u);
    ASSERT_TRUE(writer.settle());
    EXPECT_EQ(writer.released, (std::vector<std::uint64_t>{first + appends.size()}));
  }
  auto expected = read_all_log_entries(*direct);
  ASSERT_TRUE(expected);
  EXPECT_EQ(committed(), *expected);
  // And the connection goes on from the stored head, alone or handing over.
  EXPECT_EQ(append(db_, "alone"), 5);
  {
    LogGroup group(db_, writer);
    EXPECT_EQ(append(db_, "handed"), 6);
  }
  ASSERT_TRUE(writer.settle());
  EXPECT_EQ(texts(committed()).back(), "handed");
}

TEST_F(LedgerHandOffTest, ReadersInsideTheGroupWaitUntilWhatWasAppendedIsStored) {
  StoreWhenAsked writer(open());
  LogGroup group(db_, writer);
  append_all(db_, {"one", "two"});
  auto last = read_last_log_entries(db_, 5);
  ASSERT_TRUE(last);
  EXPECT_EQ(texts(*last), (std::vector<std::string>{"one", "two"}));
  append_all(db_, {"three"});
  ASSERT_TRUE(make_log_durable(db_));
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(writer.queued(), 0u);
}

// Other stores may name an entry as soon as it is appended, so the entries
// not yet on disk never number more than kMaxEntriesNotDurable: in a group
// handing to a writer the append that would pass the bound first waits until
// what came before is stored, and a group committing itself commits first.
TEST_F(LedgerHandOffTest, NoMoreEntriesWaitForTheDiskThanTheBoundAllows) {
  SqliteDb reader = open();
  const auto durable = [&reader] {
    auto count = reader.prepare("SELECT count(*) FROM log_entries");
    EXPECT_TRUE(count && count->step().value_or(false));
    return count ? static_cast<std::uint64_t>(count->column_int64(0).value_or(0)) : 0;
  };
  const std::uint64_t total = kMaxEntriesNotDurable * 2 + 5;
  {
    StoreWhenAsked writer(open());
    LogGroup group(db_, writer);
    for (std::uint64_t i = 0; i < total; ++i) {
      ASSERT_GT(append(db_, "handed"), 0);
      ASSERT_LE(i + 1 - durable(), kMaxEntriesNotDurable) << i;
      // Handed over in batches of ten, as the service hands each batch.
      if (i % 10 == 9) group.hand_over({});
    }
    group.hand_over({});
    ASSERT_TRUE(writer.settle());
  }
  EXPECT_EQ(durable(), total);
  {
    LogGroup group(db_);
    for (std::uint64_t i = 0; i < total; ++i) {
      ASSERT_GT(append(db_, "grouped"), 0);
      ASSERT_LE(total + i + 1 - durable(), kMaxEntriesNotDurable) << i;
    }
    ASSERT_TRUE(group.commit());
  }
  EXPECT_EQ(committed().size(), 2 * total);
}

// Each way the writer can fail partway: the entries before the failure are
// stored, none after it, the release hears where the stored run ends, and
// once the head is taken back the next entry chains on the last stored one.
TEST_F(LedgerHandOffTest, AFailureMidBatchStoresWhatCameBeforeAndTheChainGoesOnFromThere) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    LogStoreSteps steps;
    std::size_t stored;
  };
  const auto refuse_text = [](std::string text) {
    return [text](const LogEntry& e) { return e.body.find(text) == std::string::npos; };
  };
  const std::vector<Case> cases = {
      {"write step refuses the third", {"a", "b", "c-bad", "d", "e"}, {refuse_text("c-bad"), {}}, 2},
      {"database refuses the second", {"a", "refuse-me", "c"}, {}, 1},
      {"refused first", {"refuse-me", "b"}, {}, 0},
      {"first commit fails", {"a", "b"}, {{}, [n = std::make_shared<int>(0)] { return ++*n > 1; }}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db = open_log_db(dir.path() / "log.db");
    ASSERT_TRUE(db);
    exec(*db, kRefuseMarked);
    append(*db, "durable");
    auto writer_db = open_log_db(dir.path() / "log.db");
    ASSERT_TRUE(writer_db);
    StoreWhenAsked writer(std::move(*writer_db), c.steps);
    std::uint64_t first = 0;
    {
      LogGroup group(*db, writer);
      first = group.appended();
      append_all(*db, c.texts);
      group.hand_over([](std::uint64_t) { return std::size_t{0}; });
      EXPECT_FALSE(writer.settle());
      // Refused entries are not there to read, and the group says so.
      EXPECT_FALSE(make_log_durable(*db));
    }
    EXPECT_EQ(writer.released, (std::vector<std::uint64_t>{first + c.stored}));

    auto stored = read_all_log_entries(*db);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1 + c.stored);
    ASSERT_TRUE(check_log_chain(*stored));

    writer.clear_refusal();
    forget_log_head(*db);
    {
      LogGroup group(*db, writer);
      auto next = append_log_entry(*db, "decision", obj({{"text", Json("next")}}), 1000);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->seq, stored->back().seq + 1);
      EXPECT_EQ(next->prev_hash, stored->back().hash);
    }
    ASSERT_TRUE(writer.settle());
    auto after = read_all_log_entries(*db);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), stored->size() + 1);
    EXPECT_TRUE(check_log_chain(*after));
  }
}

// The judging thread leaves the hash to the writer: an append in the group
// gives back its entry without a hash, and with a prev_hash only when the
// head had just been read from the database. The writer seals each entry on
// the chain as stored, so the hashes are those a direct append makes, and
// an entry handed over with its hash already made is stored as it is.
TEST_F(LedgerHandOffTest, TheWriterSealsHandedEntriesOnTheStoredChain) {
  append(db_, "one");
  const std::vector<LogEntry> before = committed();
  ASSERT_EQ(before.size(), 1u);
  StoreWhenAsked writer(open());
  {
    LogGroup group(db_, writer);
    const std::vector<LogEntry> built = append_all(db_, {"two", "three"});
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].seq, 2);
    EXPECT_EQ(built[0].prev_hash, before[0].hash);
    EXPECT_EQ(built[1].seq, 3);
    EXPECT_EQ(built[1].prev_hash, "");
    EXPECT_EQ(built[0].hash, "");
    EXPECT_EQ(built[1].hash, "");
  }
  {
    // A later group goes on from the head whose hash the writer makes.
    LogGroup group(db_, writer);
    EXPECT_EQ(append(db_, "four"), 4);
  }
  ASSERT_TRUE(writer.settle());
  const std::vector<LogEntry> stored = committed();
  ASSERT_EQ(texts(stored), (std::vector<std::string>{"one", "two", "three", "four"}));
  for (std::size_t i = 1; i < stored.size(); ++i) {
    const LogEntry& e = stored[i];
    EXPECT_EQ(e.prev_hash, stored[i - 1].hash) << e.seq;
    EXPECT_EQ(e.hash, log_entry_hash(e.seq, e.ts, e.kind, e.body, e.prev_hash)) << e.seq;
  }

  // Entries made whole elsewhere keep their hashes.
  std::vector<LogEntry> whole = {LogEntry{5, 7, "decision", R"({"text":"five"})", stored.back().hash, ""}};
  whole[0].hash = log_entry_hash(5, 7, "decision", whole[0].body, whole[0].prev_hash);
  const LogEntry expected = whole[0];
  SqliteDb writer_db = open();
  const LogStoreResult result = store_log_entries(writer_db, whole);
  EXPECT_EQ(result.stored, 1u);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(committed().back(), expected);

  // One whose prev_hash names another head is refused, whatever its seq.
  std::vector<LogEntry> forked = {LogEntry{6, 7, "decision", R"({"text":"six"})", stored.back().hash, ""}};
  const LogStoreResult refused = store_log_entries(writer_db, forked);
  EXPECT_EQ(refused.stored, 0u);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "the entries do not continue the stored chain");
  EXPECT_EQ(committed().size(), 5u);
}

TEST_F(LedgerHandOffTest, EntriesThatNoLongerContinueTheStoredChainAreRefused) {
  append(db_, "one");
  StoreWhenAsked writer(open());
  LogGroup group(db_, writer);
  append_all(db_, {"built-on-one"});
  // Another writer moves the chain on before the handed entry is stored.
  SqliteDb other = open();
  append(other, "elsewhere");
  group.hand_over([](std::uint64_t) { return std::size_t{0}; });
  EXPECT_FALSE(writer.settle());
  EXPECT_EQ(texts(committed()), (std::vector<std::string>{"one", "elsewhere"}));
}

}  // namespace
}  // namespace korva
