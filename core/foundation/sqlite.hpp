#pragma once
// A small owning wrapper over SQLite connections and statements.
//
// Every value that comes from outside reaches SQL only through bind(): the
// statement texts given to prepare() and exec() are constants of the program.
// Failures are values carrying SQLite's own message, so the stores built on
// this can hand that text on unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korva {

// The statements of one connection that are prepared and idle, by their text.
struct SqliteStmtCache;
struct SqliteStmtCacheEntry;
// What the ledger keeps beside its connection (the chain head, group
// commit); defined by the ledger, carried here so it moves and ends with
// the connection it describes.
struct LedgerConnectionState;

struct SqliteError {
  int code = 0;         // SQLite's primary result code; 0 for our own checks
  std::string message;  // SQLite's message, or ours for a row of the wrong shape

  const std::string& text() const { return message; }
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

class SqliteStmt {
 public:
  SqliteStmt() = default;
  ~SqliteStmt();
  SqliteStmt(SqliteStmt&& other) noexcept;
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  // Parameters are numbered from 1, as ?1, ?2 ... in the statement text.
  SqliteResult<void> bind(int index, std::int64_t value);
  SqliteResult<void> bind(int index, std::string_view text);
  SqliteResult<void> bind_null(int index);

  // True when a row is ready to be read, false when the statement is done.
  SqliteResult<bool> step();

  // Runs a statement that returns no rows to its end.
  SqliteResult<void> run();

  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Columns are numbered from 0. The typed readers refuse a value of another
  // storage class (a NULL included), so a row of an unexpected shape is an
  // error rather than a silent zero or empty text.
  int column_count() const;
  bool column_is_null(int index) const;
  SqliteResult<std::int64_t> column_int64(int index) const;
  SqliteResult<std::string> column_text(int index) const;

 private:
  friend class SqliteDb;
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError last_error(int code) const;
  SqliteError column_type_error(int index, std::string_view wanted) const;
  // Hands the statement back to its connection's cache, reset and with its
  // bindings cleared, or finalises it when there is no room or no cache.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for statements whose text the connection keeps prepared.
  std::weak_ptr<SqliteStmtCache> cache_;
  SqliteStmtCacheEntry* entry_ = nullptr;
};

class SqliteDb {
 public:
  // Opens the database file for reading and writing, creating it when it is
  // missing. The path is taken literally (never as a URI).
  static SqliteResult<SqliteDb> open(const std::filesystem::path& path);
  // Opens an existing database file for reading only; a missing file is an
  // error, never created.
  static SqliteResult<SqliteDb> open_read_only(const std::filesystem::path& path);

  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Runs constant SQL text, which may hold several statements. Never pass
  // text that contains outside input: use prepare() and bind() for that.
  SqliteResult<void> exec(std::string_view sql);

  // Prepares exactly one statement. Statements are kept prepared once they
  // are destroyed and handed out again for the same text, reset and with no
  // bindings, so a statement run on every request is parsed once.
  SqliteResult<SqliteStmt> prepare(std::string_view sql);

  SqliteResult<void> set_busy_timeout(int milliseconds);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The connection's most recent error message.
  std::string error_message() const;

  sqlite3* handle() const { return db_; }

  // True while a transaction is open on the connection (SQLite is not in
  // autocommit mode).
  bool in_transaction() const;

  // Called whenever a whole transaction of this connection is rolled back,
  // explicitly or by SQLite after an error (not for ROLLBACK TO a
  // savepoint). One hook per connection; the connection clears it when it
  // closes.
  void set_rollback_hook(void (*hook)(void*), void* arg);

  // The ledger's state for this connection, none until the ledger first
  // uses the connection.
  std::shared_ptr<LedgerConnectionState>& ledger_state() { return ledger_state_; }

 private:
  explicit SqliteDb(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<SqliteStmtCache> cache_;
  std::shared_ptr<LedgerConnectionState> ledger_state_;
};

// A transaction that rolls back when it goes out of scope uncommitted, so
// every early return on an error leaves the database as it was.
class SqliteTransaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  static SqliteResult<SqliteTransaction> begin(SqliteDb& db, Mode mode = Mode::Deferred);

  ~SqliteTransaction();
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  SqliteResult<void> commit();
  // Ends the transaction without keeping anything; errors are ignored
  // because there is nothing left to undo.
  void rollback();

 private:
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}
  SqliteDb* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace korva
