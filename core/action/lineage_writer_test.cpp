/*
 * Runs LineageWriter against a real lineage.db in a temporary folder: reads go in through the
 * writer's connection and are looked up through a freshly opened one. As submit only queues, the
 * tests that use a writer wait for the key, or destroy the writer, before they look at rows.
 * Failure messages arrive on the writer's thread, so the fixture keeps them behind a mutex. Two
 * tests hold SQLite's write lock from another connection to keep reads in flight until they choose
 * to let them through.
 */
#include "core/action/lineage_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

class LineageWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<LineageWriter> start_writer() {
    // The callback keeps a pointer to the fixture. Each test holds its writer in a local variable,
    // whose destructor joins the thread, so no report can reach a fixture that is gone.
    auto writer = LineageWriter::start(dir_.path(), [this](const std::string& error) {
      std::lock_guard lock(mutex_);
      failures_.push_back(error);
    });
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().text());
    // Null after a failed start, which is why the tests assert on the pointer before using it.
    return writer ? *writer : nullptr;
  }

  // What the main thread's own connection sees for the value.
  std::vector<LineageRow> rows_for(const FoundValue& value) {
    // A new connection sees only committed rows, so a read that is still being stored does not
    // show up here.
    auto store = LineageStore::open(dir_.path());
    EXPECT_TRUE(store.has_value());
    auto rows = lineage_rows_for_value(*store, value);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<LineageRow>{});
  }

  static LineageJob job(std::uint64_t key, std::string text, std::string source, std::int64_t receipt) {
    return LineageJob{key, std::move(text), {LineageLabel::Untrusted, std::move(source)}, "agent", "s", 100, receipt};
  }

  // Hands out a copy taken under the lock, since the writer's thread may append while the test
  // compares.
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  korva::testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(LineageWriterTest, StoresQueuedReadsInOrderAndWaitsPerCaller) {
  auto writer = start_writer();
  ASSERT_TRUE(writer);
  const std::uint64_t ann = lineage_caller_key("token-ann");
  writer->submit(job(ann, "mail eve@example.com", "web", 1));
  writer->submit(job(ann, "again eve@example.com and mallory@example.com", "file", 2));
  writer->wait_for_key(ann);
  // Not a race: run() drops the key's count and the total under one lock, and no other key has
  // reads open here.
  EXPECT_FALSE(writer->busy());

  const auto eve = rows_for({ValueKind::Email, "eve@example.com"});
  // One row for each read that held the value. Jobs leave the queue from the front, so receipt 1
  // comes before receipt 2.
  ASSERT_EQ(eve.size(), 2u);
  EXPECT_EQ(eve[0].source, "web");
  EXPECT_EQ(eve[0].receipt, 1);
  EXPECT_EQ(eve[1].source, "file");
  EXPECT_EQ(eve[1].receipt, 2);
  EXPECT_EQ(rows_for({ValueKind::Email, "mallory@example.com"}).size(), 1u);
  EXPECT_TRUE(failures().empty());
}

TEST_F(LineageWriterTest, CallerKeysIgnoreSurroundingSpaceOnly) {
  EXPECT_EQ(lineage_caller_key("  abc \n"), lineage_caller_key("abc"));
  // A token that still names the same agent with other white space around
  // it (here a no-break space) must not escape the hold.
  EXPECT_EQ(lineage_caller_key("abc\u00a0"), lineage_caller_key("abc"));
  // Letter case and inner spaces are part of the token, so these spellings give other keys.
  EXPECT_NE(lineage_caller_key("abc"), lineage_caller_key("ABC"));
  EXPECT_NE(lineage_caller_key("abc"), lineage_caller_key("ab c"));
}

TEST_F(LineageWriterTest, OnlyTheCallerWithReadsInFlightWaits) {
  auto writer = start_writer();
  ASSERT_TRUE(writer);
  // Another connection holds the write lock, so the writer cannot finish
  // the read queued under `ann` until the test lets it.
  auto blocker = SqliteDb::open(dir_ / "lineage.db");
  ASSERT_TRUE(blocker);
  // IMMEDIATE takes the write lock now, not at the first write. The COMMIT must come within the
  // writer's busy timeout of 5000 ms, or the read would be reported as failed and leave no row.
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));

  const std::uint64_t ann = lineage_caller_key("token-ann");
  const std::uint64_t bob = lineage_caller_key("token-bob");
  writer->submit(job(ann, "mail eve@example.com", "web", 1));
  // True whether the job is still queued or already being stored: submit counts it, and run()
  // uncounts it only after the store attempt.
  EXPECT_TRUE(writer->busy());

  // Bob has nothing in flight: he is not held.
  writer->wait_for_key(bob);

  std::atomic<bool> ann_released = false;
  std::thread ann_next([&] {
    writer->wait_for_key(ann);
    ann_released = true;
  });
  // Holds whether or not the thread has reached its wait yet, because ann's key stays open while
  // the lock is held.
  EXPECT_FALSE(ann_released.load());
  ASSERT_TRUE(blocker->exec("COMMIT"));
  ann_next.join();
  EXPECT_TRUE(ann_released.load());
  EXPECT_EQ(rows_for({ValueKind::Email, "eve@example.com"}).size(), 1u);
}

TEST_F(LineageWriterTest, AFailedReadIsReportedAndLaterReadsAreStored) {
  auto writer = start_writer();
  ASSERT_TRUE(writer);
  {
    auto db = SqliteDb::open(dir_ / "lineage.db");
    ASSERT_TRUE(db);
    // The abort hits only rows whose source is 'bad', so the first job fails and the second goes
    // through the same writer untouched. The message given to RAISE is the text the report must
    // carry.
    ASSERT_TRUE(db->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON lineage_values WHEN NEW.source = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  }
  const std::uint64_t key = lineage_caller_key("t");
  writer->submit(job(key, "mail eve@example.com", "bad", 1));
  writer->submit(job(key, "mail carol@example.com", "web", 2));
  // A failed read releases its key too, or its caller would wait forever. The report is made
  // before the release, so the list of failures is complete once this returns.
  writer->wait_for_key(key);
  EXPECT_EQ(failures(), std::vector<std::string>{"disk says no"});
  // The failed read left nothing behind; the next one was stored whole.
  EXPECT_TRUE(rows_for({ValueKind::Email, "eve@example.com"}).empty());
  EXPECT_EQ(rows_for({ValueKind::Email, "carol@example.com"}).size(), 1u);
}

TEST_F(LineageWriterTest, StoppingStoresWhatIsStillQueued) {
  auto writer = start_writer();
  ASSERT_TRUE(writer);
  auto blocker = SqliteDb::open(dir_ / "lineage.db");
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < 5; ++i) {
    writer->submit(job(1, "mail user" + std::to_string(i) + "@example.com", "web", i));
  }
  // The destructor joins the writer's thread, which is stuck behind the lock. Run on this thread,
  // it would block before the COMMIT below could be reached.
  std::thread stop([&] { writer.reset(); });
  ASSERT_TRUE(blocker->exec("COMMIT"));
  stop.join();
  // run() returns only when it finds the queue empty, so all five reads are on file even though
  // stopping_ may have been set before the first was stored.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows_for({ValueKind::Email, "user" + std::to_string(i) + "@example.com"}).size(), 1u) << i;
  }
}

TEST_F(LineageWriterTest, WithoutAWriterTheSinkStoresAtOnce) {
  auto store = LineageStore::open(dir_.path());
  ASSERT_TRUE(store);
  // A default sink has no writer, so the row is written on this thread and can be looked up
  // without any wait.
  ASSERT_TRUE(record_lineage(*store, LineageSink{}, "mail eve@example.com", {LineageLabel::Untrusted, "web"}, "a", "s",
                             1, 7));
  const auto rows = rows_for({ValueKind::Email, "eve@example.com"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].receipt, 7);
}

}  // namespace
}  // namespace korva
