#include "core/foundation/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>

#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/files.hpp"

namespace korva {

namespace {

SqliteError error_of(sqlite3* db, int code) {
  // sqlite3_errmsg describes the connection's latest failure; when there is
  // no connection (open ran out of memory) the code's generic text is all
  // there is.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code & 0xff, text != nullptr ? text : "unknown error"};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

bool only_blank(const char* p, const char* end) {
  for (; p != nullptr && p < end && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Statement texts kept per connection; texts built at run time (a list of
// placeholders of varying length) beyond this are prepared each time.
constexpr std::size_t kMaxCachedTexts = 96;
// Idle copies kept of one text: nested uses of the same statement are rare.
constexpr std::size_t kMaxIdlePerText = 4;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

bool is_transaction_control(std::string_view sql) {
  static constexpr std::string_view kTexts[] = {
      "BEGIN",    "BEGIN DEFERRED", "BEGIN IMMEDIATE",           "BEGIN EXCLUSIVE",         "COMMIT",
      "ROLLBACK", "SAVEPOINT korva_log_append", "ROLLBACK TO korva_log_append", "RELEASE korva_log_append"};
  for (std::string_view text : kTexts) {
    if (sql == text) return true;
  }
  return false;
}

}  // namespace

struct SqliteStmtCacheEntry {
  std::vector<sqlite3_stmt*> idle;
};

struct SqliteStmtCache {
  // Node-based: an entry's address stays put while others are added.
  std::unordered_map<std::string, SqliteStmtCacheEntry, TextHash, std::equal_to<>> by_text;

  SqliteStmtCache() = default;
  SqliteStmtCache(const SqliteStmtCache&) = delete;
  SqliteStmtCache& operator=(const SqliteStmtCache&) = delete;
  ~SqliteStmtCache() {
    for (auto& [text, entry] : by_text) {
      for (sqlite3_stmt* stmt : entry.idle) sqlite3_finalize(stmt);
    }
  }
};

// ---- SqliteStmt ---------------------------------------------------------

void SqliteStmt::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  SqliteStmtCacheEntry* entry = std::exchange(entry_, nullptr);
  const std::shared_ptr<SqliteStmtCache> cache = std::exchange(cache_, {}).lock();
  if (entry != nullptr && cache && entry->idle.size() < kMaxIdlePerText) {
    // Reset ends any read the statement still holds open; cleared bindings
    // make the next user start from the state of a fresh statement.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entry->idle.push_back(stmt);
    return;
  }
  sqlite3_finalize(stmt);
}

SqliteStmt::~SqliteStmt() { release(); }

SqliteStmt::SqliteStmt(SqliteStmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

SqliteError SqliteStmt::last_error(int code) const { return error_of(db_, code); }

SqliteError SqliteStmt::column_type_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  std::string text = "invalid column type ";
  text += storage_class_name(sqlite3_column_type(stmt_, index));
  text += " at index ";
  text += std::to_string(index);
  text += ", name ";
  text += name != nullptr ? name : "?";
  text += ", expected ";
  text += wanted;
  return SqliteError{0, std::move(text)};
}

SqliteResult<void> SqliteStmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqliteResult<void> SqliteStmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
  // An empty view may carry no pointer at all, which SQLite would store as
  // NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqliteResult<void> SqliteStmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqliteResult<bool> SqliteStmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError err = last_error(rc);
  // A failed statement must be reset before the connection is used again in
  // some SQLite versions; doing it always keeps the statement reusable.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

SqliteResult<void> SqliteStmt::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void SqliteStmt::reset() { sqlite3_reset(stmt_); }

int SqliteStmt::column_count() const { return sqlite3_column_count(stmt_); }

bool SqliteStmt::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqliteResult<std::int64_t> SqliteStmt::column_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{0, "invalid column index " + std::to_string(index)});
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(index, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqliteResult<std::string> SqliteStmt::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{0, "invalid column index " + std::to_string(index)});
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(index, "Text"));
  }
  // Text first, then its length: that order is the one SQLite documents as
  // giving the length of the returned buffer.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) {
    return std::unexpected(error_of(db_, SQLITE_NOMEM));
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// ---- the file before it is opened ----------------------------------------

// Whether SQLite may open the file at `path`, looked at before it does:
// missing or a plain file passes. What SQLite would have failed to open all
// the same (a folder, a path that cannot be looked at) is refused in its own
// code and words (SQLITE_CANTOPEN, "unable to open database file"), so
// callers and stored records read as they always did; only what it would
// have waited on or followed (a pipe, a device, a link) is refused in ours.
SqliteResult<void> check_database_file(const std::filesystem::path& path) {
  auto fit = check_private_file(path);
  if (fit) return {};
  if (!fit.error().refused() || fit.error().code().value() == EISDIR) {
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
  }
  return std::unexpected(SqliteError{SQLITE_NOTADB, fit.error().text()});
}

// ---- SqliteDb -----------------------------------------------------------

SqliteResult<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  // SQLite opens the file itself and waits on a pipe put in its place; what
  // is there is looked at first. (SQLITE_OPEN_NOFOLLOW would also refuse a
  // data folder reached through a link, which a person may well choose.)
  if (auto fit = check_database_file(path); !fit) return std::unexpected(fit.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  return SqliteDb(db);
}

SqliteResult<SqliteDb> SqliteDb::open_read_only(const std::filesystem::path& path) {
  if (auto fit = check_database_file(path); !fit) return std::unexpected(fit.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  return SqliteDb(db);
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db), cache_(std::make_shared<SqliteStmtCache>()) {}

void SqliteDb::close() {
  // The idle statements go first. close_v2 defers the close until every
  // statement still in use is finalised, so a statement that outlives its
  // connection object cannot use freed memory; it finds the cache gone and
  // finalises itself.
  cache_.reset();
  // The hook's argument belongs to the state dropped below; a connection
  // whose close is deferred must not call into it later.
  if (db_ != nullptr) sqlite3_rollback_hook(db_, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  ledger_state_.reset();
}

SqliteDb::~SqliteDb() { close(); }

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      ledger_state_(std::move(other.ledger_state_)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    ledger_state_ = std::move(other.ledger_state_);
  }
  return *this;
}

SqliteResult<void> SqliteDb::exec(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "database is not open"});
  // Beginning and ending a transaction happens several times per request;
  // these few one-statement texts run from the kept prepared statements
  // instead of being parsed again on every call. The result and the
  // message of a failure are SQLite's own either way.
  if (is_transaction_control(sql)) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->run();
  }
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError err{rc & 0xff, message != nullptr ? message : error_message()};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

SqliteResult<SqliteStmt> SqliteDb::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "database is not open"});
  auto found = cache_ ? cache_->by_text.find(sql) : decltype(cache_->by_text)::iterator{};
  if (cache_ && found != cache_->by_text.end() && !found->second.idle.empty()) {
    SqliteStmt result(db_, found->second.idle.back());
    found->second.idle.pop_back();
    result.cache_ = cache_;
    result.entry_ = &found->second;
    return result;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  SqliteStmt result(db_, stmt);
  // A second statement in the text would silently never run; refuse it.
  if (!only_blank(tail, sql.data() + sql.size())) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "multiple statements given to prepare"});
  }
  // Kept only once the text is known to be one whole statement.
  if (cache_) {
    if (found == cache_->by_text.end() && cache_->by_text.size() < kMaxCachedTexts) {
      found = cache_->by_text.emplace(std::string(sql), SqliteStmtCacheEntry{}).first;
    }
    if (found != cache_->by_text.end()) {
      result.cache_ = cache_;
      result.entry_ = &found->second;
    }
  }
  return result;
}

SqliteResult<void> SqliteDb::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

bool SqliteDb::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void SqliteDb::set_rollback_hook(void (*hook)(void*), void* arg) {
  if (db_ != nullptr) sqlite3_rollback_hook(db_, hook, arg);
}

std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

std::string SqliteDb::error_message() const {
  const char* text = sqlite3_errmsg(db_);
  return text != nullptr ? text : "";
}

// ---- SqliteTransaction --------------------------------------------------

SqliteResult<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db, Mode mode) {
  const char* sql = mode == Mode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN DEFERRED";
  auto ok = db.exec(sql);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return SqliteTransaction(&db);
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteResult<void> SqliteTransaction::commit() {
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "no transaction is active"});
  auto ok = db_->exec("COMMIT");
  // On failure (a busy database, a full disk) the transaction is still open;
  // it stays ours so that the destructor rolls it back.
  if (!ok) return ok;
  db_ = nullptr;
  return {};
}

void SqliteTransaction::rollback() {
  if (db_ == nullptr) return;
  SqliteDb* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back by itself after some errors (a full
  // disk, an interrupt); the ROLLBACK then fails harmlessly.
  if (sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
}

}  // namespace korva
