#include "core/foundation/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = SqliteDb::open(dir_ / "t.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)"));
  }

  std::int64_t count() {
    auto stmt = db_.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  void insert(std::string_view k, std::int64_t n) {
    auto stmt = db_.prepare("INSERT INTO t(k, n) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, k));
    ASSERT_TRUE(stmt->bind(2, n));
    ASSERT_TRUE(stmt->run());
  }

  testing::TempDir dir_;
  SqliteDb db_;
};

TEST_F(SqliteTest, BoundTextIsDataNeverSql) {
  // Quotes, a statement separator and a zero byte all arrive as they were.
  const std::string tricky = std::string("x'); DROP TABLE t; --\0tail", 26);
  insert(tricky, 1);
  auto stmt = db_.prepare("SELECT k FROM t WHERE n=?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, std::int64_t{1}));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value_or(""), tricky);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, EmptyTextIsStoredAsEmptyTextNotNull) {
  // A default-made view has no data pointer at all; it must still be text.
  for (std::string_view empty : {std::string_view(), std::string_view("")}) {
    auto del = db_.prepare("DELETE FROM t");
    ASSERT_TRUE(del && del->run());
    insert(empty, 7);
    auto stmt = db_.prepare("SELECT typeof(k), length(k) FROM t WHERE n=?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::int64_t{7}));
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0).value_or(""), "text");
    EXPECT_EQ(stmt->column_int64(1).value_or(-1), 0);
  }
}

TEST_F(SqliteTest, TypedColumnsRefuseOtherStorageClasses) {
  ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('a', NULL), ('b', 'text'), ('c', 2.5)"));
  auto stmt = db_.prepare("SELECT k, n FROM t ORDER BY k");
  ASSERT_TRUE(stmt);
  for (int row = 0; row < 3; ++row) {
    ASSERT_TRUE(stmt->step().value_or(false));
    auto n = stmt->column_int64(1);
    ASSERT_FALSE(n) << row;
    EXPECT_NE(n.error().message.find("invalid column type"), std::string::npos) << n.error().message;
  }
  auto k = stmt->column_int64(0);
  EXPECT_FALSE(k) << "text is not an integer";
  EXPECT_FALSE(stmt->column_text(7)) << "no such column";
  EXPECT_EQ(stmt->step().value_or(true), false);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = SqliteTransaction::begin(db_);
    ASSERT_TRUE(tx);
    insert("a", 1);
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = SqliteTransaction::begin(db_, SqliteTransaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    insert("a", 1);
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit()) << "a second commit has nothing to commit";
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, FailedCommitStillRollsBack) {
  // A deferred foreign key is checked only at COMMIT, which then fails and
  // leaves the transaction open.
  ASSERT_TRUE(db_.exec("PRAGMA foreign_keys=ON; CREATE TABLE child (p TEXT REFERENCES t(k) "
                       "DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = SqliteTransaction::begin(db_);
    ASSERT_TRUE(tx);
    insert("b", 2);
    ASSERT_TRUE(db_.exec("INSERT INTO child VALUES ('nobody')"));
    auto commit = tx->commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().message, "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(db_.exec("BEGIN; COMMIT;")) << "no transaction was left open";
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  auto missing = db_.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nowhere");

  auto two = db_.prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two) << "the second statement would never run";
  EXPECT_TRUE(db_.prepare("SELECT 1;  "));

  insert("dup", 1);
  auto stmt = db_.prepare("INSERT INTO t(k, n) VALUES ('dup', 2)");
  ASSERT_TRUE(stmt);
  auto run = stmt->run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "UNIQUE constraint failed: t.k");

  auto exec = db_.exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message, "no such table: nowhere");

  std::filesystem::create_directory(dir_ / "folder");
  EXPECT_FALSE(SqliteDb::open(dir_ / "folder"));
}

// A read-only connection reads what another connection wrote, writes
// nothing, and never makes a file that is not there.
TEST_F(SqliteTest, AReadOnlyConnectionReadsAndNeverWritesOrCreates) {
  ASSERT_TRUE(db_.exec("PRAGMA journal_mode=WAL"));
  insert("a", 1);
  auto reader = SqliteDb::open_read_only(dir_ / "t.db");
  ASSERT_TRUE(reader) << reader.error().message;
  auto stmt = reader->prepare("SELECT n FROM t WHERE k='a'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0).value_or(-1), 1);
  EXPECT_FALSE(reader->exec("INSERT INTO t(k, n) VALUES ('b', 2)"));
  EXPECT_EQ(count(), 1);

  EXPECT_FALSE(SqliteDb::open_read_only(dir_ / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST_F(SqliteTest, InsertIdsAndChangeCounts) {
  insert("a", 1);
  insert("b", 2);
  auto stmt = db_.prepare("UPDATE t SET n=n+1");
  ASSERT_TRUE(stmt && stmt->run());
  EXPECT_EQ(db_.changes(), 2);
  EXPECT_EQ(db_.last_insert_rowid(), 2);
}

TEST_F(SqliteTest, AStatementUsedAgainStartsFreshAndCopiesInUseStayApart) {
  insert("a", 1);
  insert("b", 2);
  constexpr std::string_view kSelect = "SELECT k FROM t WHERE n >= ?1 ORDER BY k";
  {
    // Left after one row of two, with a binding: the next user of the same
    // text must see neither the half-read rows nor the old value.
    auto stmt = db_.prepare(kSelect);
    ASSERT_TRUE(stmt && stmt->bind(1, std::int64_t{2}));
    ASSERT_TRUE(stmt->step().value_or(false));
  }
  auto again = db_.prepare(kSelect);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->step().value_or(true)) << "an unbound ?1 is NULL, which matches nothing";

  // A second copy while the first is in use runs on its own.
  auto outer = db_.prepare(kSelect);
  auto inner = db_.prepare(kSelect);
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(outer->bind(1, std::int64_t{1}) && inner->bind(1, std::int64_t{2}));
  ASSERT_TRUE(outer->step().value_or(false));
  ASSERT_TRUE(inner->step().value_or(false));
  EXPECT_EQ(outer->column_text(0).value_or(""), "a");
  EXPECT_EQ(inner->column_text(0).value_or(""), "b");
}

TEST_F(SqliteTest, AStatementLeftHalfReadDoesNotHoldTheDatabase) {
  insert("a", 1);
  insert("b", 2);
  {
    auto stmt = db_.prepare("SELECT k FROM t");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
  }
  // A second connection can take the write lock: the kept statement holds
  // no read open.
  auto other = SqliteDb::open(dir_ / "t.db");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->exec("BEGIN EXCLUSIVE; DELETE FROM t; COMMIT"));
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, StatementsOutlivingOrMovedWithTheirConnectionStaySafe) {
  insert("a", 1);
  SqliteResult<SqliteStmt> stmt = db_.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(stmt);
  // Moving the connection keeps its statements working.
  SqliteDb moved = std::move(db_);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0).value_or(-1), 1);
  // Closing it while the statement lives on must not touch freed memory
  // when the statement goes (the sanitizers watch this).
  moved = SqliteDb();
  stmt = std::unexpected(SqliteError{0, "gone"});
}

TEST_F(SqliteTest, TextsThatDoNotPrepareAreNeverKept) {
  // A text refused for holding two statements must be refused again, not
  // handed out from the cache.
  EXPECT_FALSE(db_.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(db_.prepare("SELECT 1; SELECT 2"));
  // Many distinct texts (built with varying placeholder counts) all work.
  for (int n = 1; n <= 200; ++n) {
    std::string sql = "SELECT COUNT(*) FROM t WHERE n IN (?1";
    for (int i = 2; i <= n; ++i) sql += ",?" + std::to_string(i);
    sql += ")";
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << n;
    ASSERT_TRUE(stmt->step().value_or(false));
  }
}

}  // namespace
}  // namespace korva
