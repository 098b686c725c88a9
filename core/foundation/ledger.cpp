#include "core/foundation/ledger.hpp"
#include "core/foundation/debug_text.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger_canonical.hpp"
#include "core/foundation/ledger_stream.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {

// What one connection knows about the ledger beyond its rows.
struct LedgerConnectionState {
  // The newest entry as this connection last wrote it, the database's data
  // version and the connection's count of changed rows at that moment. After
  // an append handed to a writer the head's hash is empty: the writer makes
  // it.
  // Another connection's commit changes the version; a write through this
  // connection that was not an append (a row deleted by hand, the anchor
  // replaced) changes the count. Either makes the head be read again.
  std::optional<ChainLink> head;
  std::int64_t head_version = 0;
  std::int64_t head_changes = 0;
  bool hook_installed = false;

  // Group commit: appends go into one open transaction while a group is on.
  bool grouping = false;
  bool group_tx_open = false;
  std::uint64_t appended = 0;  // appends that succeeded inside the group
  std::uint64_t settled = 0;   // appends covered by the last commit or loss
  // Runs [from, to) of appends lost with a group transaction.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
  // A group whose commits do not wait for the disk lowers the connection's
  // sync level while it is open (SQLite allows the change only between
  // transactions). Should putting the level back have failed, nothing more
  // is written outside such a group until it is back, since a commit would
  // otherwise skip its sync.
  bool deferred_group = false;
  bool sync_level_lowered = false;

  // A group whose entries another thread stores: the entries appended
  // since the last hand-over, and the append number of the first of them.
  LogHandOff* hand_off = nullptr;
  std::vector<LogEntry> unhanded;
  std::uint64_t unhanded_first = 0;

  // Readers' running tallies, by name.
  std::map<std::string, LogTally, std::less<>> tallies;

  // The group transaction is gone without a commit: what it held is lost,
  // and the head it led to is no longer in the database.
  void group_rolled_back() {
    head.reset();
    if (!group_tx_open) return;
    if (appended > settled) lost.emplace_back(settled, appended);
    settled = appended;
    group_tx_open = false;
  }
};

namespace {

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS log_entries (seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, "
    "kind TEXT NOT NULL, body TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS log_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS log_entries_kind ON log_entries(kind);"
    // Time ranges (the overview's week) are counted from this index alone:
    // with the kind beside the time no row of the table is read.
    "CREATE INDEX IF NOT EXISTS log_entries_ts ON log_entries(ts, kind);";
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kReadKind =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries WHERE kind = ?1 ORDER BY seq";
// The coverage scan's read: only the columns it looks at.
constexpr std::string_view kReadRecentForScan =
    "SELECT ts, kind, body FROM log_entries ORDER BY seq DESC LIMIT ?1";
constexpr std::string_view kSelectLast = "SELECT seq, hash FROM log_entries ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kSelectAnchor = "SELECT v FROM log_meta WHERE k='anchor'";
constexpr std::string_view kInsertEntry =
    "INSERT INTO log_entries(seq, ts, kind, body, prev_hash, hash) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kUpsertHead =
    "INSERT INTO log_meta(k, v) VALUES('head', ?1) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
constexpr std::string_view kReadAll =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries ORDER BY seq";
constexpr std::string_view kReadLast =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries ORDER BY seq DESC LIMIT ?1";
// The time index gives the first and last seq of the range, and the table
// is then walked in seq order between them, keeping the rows of the range.
// Left to itself the planner reads the range through the time index and
// sorts every row it found, bodies included, in a temporary tree: for a busy
// month that sort cost more than reading the rows. The rows and their order
// are the same either way; the unary plus keeps the planner on the seq walk.
constexpr std::string_view kReadBetween =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries "
    "WHERE seq >= (SELECT min(seq) FROM log_entries WHERE ts >= ?1 AND ts < ?2) "
    "AND seq <= (SELECT max(seq) FROM log_entries WHERE ts >= ?1 AND ts < ?2) "
    "AND +ts >= ?1 AND +ts < ?2 ORDER BY seq";
constexpr std::string_view kCountBetween = "SELECT count(*) FROM log_entries WHERE ts >= ?1 AND ts < ?2";
// The unary plus keeps the planner off the kind index, which would visit
// every entry of the kind in the ledger rather than those of the range.
constexpr std::string_view kCountKindBetween =
    "SELECT count(*) FROM log_entries WHERE +kind = ?1 AND ts >= ?2 AND ts < ?3";
// The time index finds the range and keeps the rows of other kinds from
// being read at all; the body test then runs inside the database, so that
// only the rare rows that hold the text are copied out.
// The rows appended after a seq and up to another: the seq range is read
// from the table itself, however long the ledger.
constexpr std::string_view kReadKindAfterHolding =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries "
    "WHERE seq > ?2 AND seq <= ?3 AND +kind = ?1 AND instr(body, ?4) > 0 ORDER BY seq";
constexpr std::string_view kLastSeq = "SELECT COALESCE(max(seq), 0) FROM log_entries";
constexpr std::string_view kReadKindBetweenHolding =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries "
    "WHERE +kind = ?1 AND ts >= ?2 AND ts < ?3 AND instr(body, ?4) > 0";
// The window is found from the seqs alone; then only its rows of the kind
// and time are read whole, walking the table in seq order (the unary plus
// keeps the planner from trading that walk for an index lookup per row).
constexpr std::string_view kReadRecentKind =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries "
    "WHERE seq >= (SELECT min(seq) FROM (SELECT seq FROM log_entries ORDER BY seq DESC LIMIT ?1)) "
    "AND +kind = ?2 AND +ts >= ?3 ORDER BY seq";

constexpr std::size_t kRecentScanSize = 5000;
// Thirty days and one second: a decision exactly thirty days old still counts.
constexpr std::int64_t kRecentBrowserAge = 2592001;
constexpr std::string_view kBrowserExtensionAgent = "mcp:browser-extension";

// Maps one row by column position. Text columns must hold UTF-8 text: a row
// that does not is of another shape than the ledger writes.
LogResult<LogEntry> entry_from_row(const SqliteStmt& stmt) {
  LogEntry e;
  auto seq = stmt.column_int64(0);
  if (!seq) return std::unexpected(log_sql_err(seq.error()));
  auto ts = stmt.column_int64(1);
  if (!ts) return std::unexpected(log_sql_err(ts.error()));
  e.seq = *seq;
  e.ts = *ts;
  std::string* texts[] = {&e.kind, &e.body, &e.prev_hash, &e.hash};
  for (int i = 0; i < 4; ++i) {
    auto text = stmt.column_text(i + 2);
    if (!text) return std::unexpected(log_sql_err(text.error()));
    if (!is_valid_utf8(*text)) {
      return std::unexpected(LogError::db("invalid UTF-8 text at index " + std::to_string(i + 2)));
    }
    *texts[i] = std::move(*text);
  }
  return e;
}

// Steps through the statement's rows, handing each entry to `visit`; stops
// at the first row that does not read.
template <typename Visit>
LogResult<void> visit_entries(SqliteStmt& stmt, Visit&& visit) {
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(log_sql_err(row.error()));
    if (!*row) return {};
    auto entry = entry_from_row(stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    visit(std::move(*entry));
  }
}

LogResult<std::vector<LogEntry>> read_entries(SqliteStmt& stmt, std::size_t expected = 0) {
  std::vector<LogEntry> out;
  out.reserve(expected);
  if (auto ok = visit_entries(stmt, [&](LogEntry&& entry) { out.push_back(std::move(entry)); }); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// Where the next entry links to: the newest entry, else the anchor, else the
// start of a new chain.
LogResult<ChainLink> next_link(SqliteDb& db) {
  auto last = db.prepare(kSelectLast);
  if (!last) return std::unexpected(log_sql_err(last.error()));
  auto row = last->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  if (*row) {
    auto seq = last->column_int64(0);
    if (!seq) return std::unexpected(log_sql_err(seq.error()));
    auto hash = last->column_text(1);
    if (!hash) return std::unexpected(log_sql_err(hash.error()));
    return ChainLink{*seq, std::move(*hash)};
  }

  auto anchor_row = db.prepare(kSelectAnchor);
  if (!anchor_row) return std::unexpected(log_sql_err(anchor_row.error()));
  row = anchor_row->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  if (!*row) return ChainLink{0, std::string(kZeroHash)};
  auto text = anchor_row->column_text(0);
  if (!text) return std::unexpected(log_sql_err(text.error()));
  // A value that is not an envelope at all is not an anchor and is ignored;
  // an envelope whose payload does not read is a damaged anchor, and
  // appending past it would start a chain that can never be joined to it.
  auto doc = signed_doc_from_str(*text);
  if (!doc) return ChainLink{0, std::string(kZeroHash)};
  auto anchor = anchor_from_str(doc->payload);
  if (!anchor) return std::unexpected(LogError::db(anchor.error().text()));
  // The envelope's signature is the chain check's business, not the writer's.
  return ChainLink{anchor->seq, std::move(anchor->hash)};
}

// The database's data version as this connection sees it.
LogResult<std::int64_t> data_version(SqliteDb& db) {
  auto stmt = db.prepare(kDataVersion);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  if (!*row) return std::unexpected(LogError::db("data_version gave no row"));
  auto value = stmt->column_int64(0);
  if (!value) return std::unexpected(log_sql_err(value.error()));
  return *value;
}

// Rows changed through this connection since it was opened, by every
// INSERT, UPDATE and DELETE (those of triggers included).
std::int64_t total_changes(const SqliteDb& db) { return sqlite3_total_changes64(db.handle()); }

void on_rollback(void* arg) { static_cast<LedgerConnectionState*>(arg)->group_rolled_back(); }

LedgerConnectionState& ledger_state_of(SqliteDb& db) {
  std::shared_ptr<LedgerConnectionState>& state = db.ledger_state();
  if (!state) state = std::make_shared<LedgerConnectionState>();
  if (!state->hook_installed) {
    // The object lives on the heap beside the connection, so its address
    // stays put when the connection object moves.
    db.set_rollback_hook(on_rollback, state.get());
    state->hook_installed = true;
  }
  return *state;
}

// Inside a group with a hand-off: hands over what was appended so far and
// waits until the writer has stored it. Every reader of the ledger starts
// here, so that what it reads holds every entry appended before it (and,
// since the writer commits at full sync, nothing that is not on disk).
// False when the writer refused entries.
bool settle_handed(SqliteDb& db) {
  const std::shared_ptr<LedgerConnectionState>& state = db.ledger_state();
  if (!state || state->hand_off == nullptr) return true;
  if (!state->unhanded.empty()) {
    state->hand_off->hand_over(state->unhanded_first, std::move(state->unhanded), {});
    state->unhanded.clear();
  }
  state->unhanded_first = state->appended;
  return state->hand_off->settle();
}

}  // namespace

bool sync_wal_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int rc = 0;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

namespace {

constexpr std::string_view kFullSync = "PRAGMA synchronous=FULL";
// In WAL mode NORMAL leaves a commit unsynced but still syncs around every
// checkpoint, so a checkpoint never copies frames that are not on disk.
constexpr std::string_view kNormalSync = "PRAGMA synchronous=NORMAL";

LogResult<void> restore_full_sync(SqliteDb& db, LedgerConnectionState& state) {
  if (!state.sync_level_lowered) return {};
  if (auto ok = db.exec(kFullSync); !ok) return std::unexpected(log_sql_err(ok.error()));
  state.sync_level_lowered = false;
  return {};
}

// One append's savepoint inside a transaction someone else opened. Going
// out of scope unreleased takes back what the append wrote, and only that.
class AppendSavepoint {
 public:
  static SqliteResult<AppendSavepoint> begin(SqliteDb& db) {
    if (auto ok = db.exec("SAVEPOINT korva_log_append"); !ok) return std::unexpected(std::move(ok.error()));
    return AppendSavepoint(&db);
  }
  AppendSavepoint(AppendSavepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  AppendSavepoint& operator=(AppendSavepoint&&) = delete;
  ~AppendSavepoint() {
    if (db_ == nullptr) return;
    // After some errors SQLite has already rolled back the whole
    // transaction; then there is no savepoint left to return to.
    if (db_->in_transaction()) {
      (void)db_->exec("ROLLBACK TO korva_log_append");
      (void)db_->exec("RELEASE korva_log_append");
    }
  }
  SqliteResult<void> release() {
    auto ok = db_->exec("RELEASE korva_log_append");
    if (ok) db_ = nullptr;
    return ok;
  }

 private:
  explicit AppendSavepoint(SqliteDb* db) : db_(db) {}
  SqliteDb* db_;
};

}  // namespace

bool is_log_kind(std::string_view kind) {
  return std::find(kLogKinds.begin(), kLogKinds.end(), kind) != kLogKinds.end();
}

bool is_builtin_service(std::string_view service) {
  return std::find(kBuiltinServices.begin(), kBuiltinServices.end(), service) != kBuiltinServices.end();
}

std::string LogError::text() const {
  std::string out = kind_ == Kind::Db ? "Db(" : "UnknownKind(";
  append_debug_quoted(out, message_);
  out.push_back(')');
  return out;
}

LogError log_sql_err(const SqliteError& error) { return LogError::db(error.message); }

LogResult<SqliteDb> open_log_db(const std::filesystem::path& path) {
  auto db = SqliteDb::open(path);
  if (!db) return std::unexpected(log_sql_err(db.error()));
  // WAL first: synchronous FULL then means every commit is on disk before the
  // append returns, which is what makes a receipt number worth keeping.
  for (std::string_view sql : {std::string_view("PRAGMA journal_mode=WAL"),
                               std::string_view("PRAGMA synchronous=FULL"), kCreateTables}) {
    if (auto ok = db->exec(sql); !ok) return std::unexpected(log_sql_err(ok.error()));
  }
  return std::move(*db);
}

std::string log_entry_hash(std::int64_t seq, std::int64_t ts, std::string_view kind,
                           std::string_view body, std::string_view prev_hash) {
  // Laid out in place rather than appended piece by piece: checking a month
  // of the chain hashes every entry of it.
  std::string data(kLogDomainLabel.size() + 5 * 8 + kind.size() + body.size() + prev_hash.size(), '\0');
  char* out = data.data();
  const auto put = [&out](std::string_view text) {
    text.copy(out, text.size());
    out += text.size();
  };
  const auto put_number = [&out](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<char>((v >> shift) & 0xff);
  };
  put(kLogDomainLabel);
  // Two's complement: the cast keeps the bit pattern of negative values.
  put_number(static_cast<std::uint64_t>(seq));
  put_number(static_cast<std::uint64_t>(ts));
  for (std::string_view text : {kind, body, prev_hash}) {
    put_number(text.size());
    put(text);
  }
  return sha256_hex(data);
}

namespace {

LogResult<void> insert_entry(SqliteDb& db, const LogEntry& e) {
  auto insert = db.prepare(kInsertEntry);
  if (!insert) return std::unexpected(log_sql_err(insert.error()));
  SqliteResult<void> bound = insert->bind(1, e.seq);
  if (bound) bound = insert->bind(2, e.ts);
  if (bound) bound = insert->bind(3, e.kind);
  if (bound) bound = insert->bind(4, e.body);
  if (bound) bound = insert->bind(5, e.prev_hash);
  if (bound) bound = insert->bind(6, e.hash);
  if (bound) bound = insert->run();
  if (!bound) return std::unexpected(log_sql_err(bound.error()));
  return {};
}

// The head row names the newest entry.
LogResult<void> write_head_row(SqliteDb& db, const LogEntry& newest) {
  auto head = db.prepare(kUpsertHead);
  if (!head) return std::unexpected(log_sql_err(head.error()));
  SqliteResult<void> bound = head->bind(1, std::to_string(newest.seq) + ":" + newest.hash);
  if (bound) bound = head->run();
  if (!bound) return std::unexpected(log_sql_err(bound.error()));
  return {};
}

// The entry that follows the link.
LogResult<LogEntry> next_entry(ChainLink link, std::string_view kind, std::string body, std::int64_t ts) {
  if (link.seq == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(LogError::db("sequence number out of range"));
  }
  LogEntry e;
  e.seq = link.seq + 1;
  e.ts = ts;
  e.kind = std::string(kind);
  e.body = std::move(body);
  e.prev_hash = std::move(link.hash);
  e.hash = log_entry_hash(e.seq, e.ts, e.kind, e.body, e.prev_hash);
  return e;
}

// An append inside a group whose writer is another thread: built from the
// head kept in memory, with no database work, and kept until it is handed
// over. The head is read from the database only when the connection has
// none it can vouch for (after it was opened, or after entries were
// refused), once everything handed over before is stored.
//
// The entry's hash is left to the writer (store_log_entries), which stores
// the entries in chain order and so knows every prev_hash: hashing is most
// of what an append costs, and the thread judging the calls need not wait
// for it. The head's hash is known here only when it was read from the
// database; then it is the entry's prev_hash, and the writer checks that the
// stored chain still ends there.
LogResult<LogEntry> append_handed(SqliteDb& db, LedgerConnectionState& state, std::string_view kind,
                                  std::string body, std::int64_t ts) {
  // Other stores may name this entry as soon as it is given back, so no more
  // than kMaxEntriesNotDurable may be on their way to disk at once (a
  // refusal that shows here is met by the next reader or append, as ever).
  if (state.unhanded.size() + state.hand_off->waiting_entries() >= kMaxEntriesNotDurable) (void)settle_handed(db);
  if (!state.head) {
    if (!settle_handed(db)) return std::unexpected(LogError::db("the ledger's writer refused earlier entries"));
    auto read = next_link(db);
    if (!read) return std::unexpected(std::move(read.error()));
    state.head = std::move(*read);
  }
  if (state.head->seq == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(LogError::db("sequence number out of range"));
  }
  LogEntry e;
  e.seq = state.head->seq + 1;
  e.ts = ts;
  e.kind = std::string(kind);
  e.body = std::move(body);
  e.prev_hash = std::move(state.head->hash);
  state.head = ChainLink{e.seq, std::string()};
  // An append of the connection's own checks the head against the
  // database again: it may hold more than this connection wrote (the
  // writer's commits), or less (refused entries).
  state.head_version = std::numeric_limits<std::int64_t>::min();
  if (state.unhanded.empty()) state.unhanded_first = state.appended;
  state.unhanded.push_back(e);
  ++state.appended;
  return e;
}

}  // namespace

LogResult<LogEntry> append_log_entry(SqliteDb& db, std::string_view kind, const Json& body,
                                     std::int64_t ts) {
  return append_canonical_log_entry(db, kind, CanonicalJsonText::of(body), ts);
}

LogResult<LogEntry> append_canonical_log_entry(SqliteDb& db, std::string_view kind, CanonicalJsonText body,
                                               std::int64_t ts) {
  if (!is_log_kind(kind)) return std::unexpected(LogError::unknown_kind(std::string(kind)));
  if (!db.is_open()) return std::unexpected(LogError::db("database is not open"));
  LedgerConnectionState& state = ledger_state_of(db);
  if (state.hand_off != nullptr) return append_handed(db, state, kind, std::move(body).take(), ts);
  if (!state.deferred_group) {
    if (auto ok = restore_full_sync(db, state); !ok) return std::unexpected(std::move(ok.error()));
  }

  // A group holds no more uncommitted entries than other stores may name
  // ahead of the ledger (kMaxEntriesNotDurable).
  if (state.group_tx_open && state.appended - state.settled >= kMaxEntriesNotDurable) {
    if (auto ok = make_log_durable(db); !ok) return std::unexpected(std::move(ok.error()));
  }
  // An open group takes the write lock with its first entry, so that no
  // other writer can slip in between two entries of the group.
  if (state.grouping && !db.in_transaction()) {
    if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(log_sql_err(ok.error()));
    state.group_tx_open = true;
  }
  const bool nested = db.in_transaction();
  std::optional<SqliteTransaction> tx;
  std::optional<AppendSavepoint> savepoint;
  if (nested) {
    auto begun = AppendSavepoint::begin(db);
    if (!begun) return std::unexpected(log_sql_err(begun.error()));
    savepoint.emplace(std::move(*begun));
  } else {
    auto begun = SqliteTransaction::begin(db);
    if (!begun) return std::unexpected(log_sql_err(begun.error()));
    tx.emplace(std::move(*begun));
  }

  auto version = data_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  ChainLink link;
  if (state.head && state.head_version == *version && state.head_changes == total_changes(db)) {
    link = *state.head;
  } else {
    auto read = next_link(db);
    if (!read) return std::unexpected(std::move(read.error()));
    link = std::move(*read);
  }
  auto next = next_entry(std::move(link), kind, std::move(body).take(), ts);
  if (!next) return next;
  LogEntry& e = *next;

  if (auto ok = insert_entry(db, e); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = write_head_row(db, e); !ok) return std::unexpected(std::move(ok.error()));

  if (savepoint) {
    if (auto ok = savepoint->release(); !ok) return std::unexpected(log_sql_err(ok.error()));
  } else if (auto ok = tx->commit(); !ok) {
    return std::unexpected(log_sql_err(ok.error()));
  }
  // Only now is the entry part of the database (or of the open transaction,
  // whose rollback drops the head again through the hook).
  state.head = ChainLink{e.seq, e.hash};
  state.head_version = *version;
  state.head_changes = total_changes(db);
  if (state.group_tx_open) ++state.appended;
  return next;
}

LogGroup::LogGroup(SqliteDb& db, LogGroupSync sync) : db_(&db) {
  LedgerConnectionState& state = ledger_state_of(db);
  state.grouping = true;
  // Append numbers only grow, and a group asks only about its own.
  state.lost.clear();
  // Inside a transaction someone else opened the level cannot change, and
  // that transaction's own commit syncs what the group wrote.
  if (sync == LogGroupSync::Deferred && !db.in_transaction()) {
    state.sync_level_lowered = true;
    if (db.exec(kNormalSync)) state.deferred_group = true;
  }
}

LogGroup::LogGroup(SqliteDb& db, LogHandOff& hand_off) : db_(&db) {
  LedgerConnectionState& state = ledger_state_of(db);
  state.hand_off = &hand_off;
  state.unhanded.clear();
  state.unhanded_first = state.appended;
}

void LogGroup::hand_over(LogHandOff::Release release) {
  const std::shared_ptr<LedgerConnectionState>& state = db_->ledger_state();
  if (!state || state->hand_off == nullptr) return;
  state->hand_off->hand_over(state->unhanded_first, std::move(state->unhanded), std::move(release));
  state->unhanded.clear();
  state->unhanded_first = state->appended;
}

LogGroup::~LogGroup() {
  if (const std::shared_ptr<LedgerConnectionState>& state = db_->ledger_state(); state && state->hand_off) {
    // Entries nobody waits for are stored all the same.
    if (!state->unhanded.empty()) hand_over({});
    state->hand_off = nullptr;
    return;
  }
  if (const std::shared_ptr<LedgerConnectionState>& state = db_->ledger_state(); state) {
    if (state->deferred_group) {
      (void)commit_unsynced();
    } else {
      (void)commit();
    }
    state->grouping = false;
    state->deferred_group = false;
    (void)restore_full_sync(*db_, *state);
  }
}

std::uint64_t LogGroup::appended() const {
  return db_->ledger_state() ? db_->ledger_state()->appended : 0;
}

LogResult<void> LogGroup::commit() { return make_log_durable(*db_); }

LogResult<void> LogGroup::commit_unsynced() {
  const std::shared_ptr<LedgerConnectionState>& state = db_->ledger_state();
  if (!state || !state->group_tx_open) return {};
  if (!state->deferred_group) return commit();
  if (auto ok = db_->exec("COMMIT"); ok) {
    state->group_tx_open = false;
    state->settled = state->appended;
    return {};
  } else {
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    state->group_rolled_back();
    return std::unexpected(log_sql_err(ok.error()));
  }
}

std::filesystem::path log_wal_path(const std::filesystem::path& db_path) {
  std::filesystem::path wal = db_path;
  wal += "-wal";
  return wal;
}

LogResult<void> checkpoint_log(SqliteDb& db) {
  (void)settle_handed(db);
  if (const std::shared_ptr<LedgerConnectionState>& state = db.ledger_state(); state) {
    if (auto ok = restore_full_sync(db, *state); !ok) return std::unexpected(std::move(ok.error()));
  }
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_FULL, &frames, &copied);
  if (rc != SQLITE_OK) return std::unexpected(LogError::db(db.error_message()));
  if (frames != copied) {
    return std::unexpected(LogError::db("checkpoint copied " + std::to_string(copied) + " of " +
                                        std::to_string(frames) + " frames"));
  }
  return {};
}

bool LogGroup::kept(std::uint64_t from, std::uint64_t to) const {
  if (!db_->ledger_state()) return true;
  for (const auto& [lost_from, lost_to] : db_->ledger_state()->lost) {
    if (from < lost_to && lost_from < to) return false;
  }
  return true;
}

void forget_log_head(SqliteDb& db) {
  if (const std::shared_ptr<LedgerConnectionState>& state = db.ledger_state(); state) state->head.reset();
}

LogStoreResult store_log_entries(SqliteDb& db, std::span<LogEntry> entries, const LogStoreSteps& steps) {
  LogStoreResult out;
  if (entries.empty()) return out;
  const auto fail = [&out](LogError error) {
    out.stored = 0;
    out.error = std::move(error);
    return out;
  };
  auto tx = SqliteTransaction::begin(db, SqliteTransaction::Mode::Immediate);
  if (!tx) return fail(log_sql_err(tx.error()));
  // Entries built elsewhere are stored only where they belong: should the
  // database have moved on under the builder (another writer), they would
  // fork the chain.
  auto link = next_link(db);
  if (!link) return fail(std::move(link.error()));
  if (link->seq + 1 != entries.front().seq ||
      (!entries.front().prev_hash.empty() && link->hash != entries.front().prev_hash)) {
    return fail(LogError::db("the entries do not continue the stored chain"));
  }
  std::size_t written = 0;
  const std::string* prev = &link->hash;
  for (LogEntry& e : entries) {
    // An entry built without its hash is sealed on the chain as stored.
    if (e.hash.empty()) {
      if (e.prev_hash.empty()) e.prev_hash = *prev;
      e.hash = log_entry_hash(e.seq, e.ts, e.kind, e.body, e.prev_hash);
    }
    prev = &e.hash;
    if (steps.write && !steps.write(e)) {
      out.error = LogError::db("the entry could not be written");
      break;
    }
    if (auto ok = insert_entry(db, e); !ok) {
      out.error = std::move(ok.error());
      break;
    }
    ++written;
  }
  // A failed insert takes back only itself, unless SQLite gave up the whole
  // transaction; then nothing of it is stored.
  if (!db.in_transaction()) return fail(out.error.value_or(LogError::db("the transaction was rolled back")));
  if (written == 0) return fail(out.error.value_or(LogError::db("nothing was written")));
  if (auto ok = write_head_row(db, entries[written - 1]); !ok) return fail(std::move(ok.error()));
  if (steps.commit && !steps.commit()) return fail(LogError::db("the commit could not be made durable"));
  if (auto ok = tx->commit(); !ok) return fail(log_sql_err(ok.error()));
  out.stored = written;
  return out;
}

LogResult<void> make_log_durable(SqliteDb& db) {
  const std::shared_ptr<LedgerConnectionState>& state = db.ledger_state();
  if (state && state->hand_off != nullptr) {
    if (!settle_handed(db)) return std::unexpected(LogError::db("the ledger's writer refused entries"));
    return {};
  }
  if (!state || !state->group_tx_open) return {};
  if (auto ok = db.exec("COMMIT"); ok) {
    state->group_tx_open = false;
    state->settled = state->appended;
    // At a lowered level the commit did not sync: the write-ahead file is
    // synced here, so the caller may rely on what it appended.
    if (state->sync_level_lowered) {
      const char* name = sqlite3_db_filename(db.handle(), "main");
      if (name == nullptr || *name == '\0' || !sync_wal_file(log_wal_path(name))) {
        return std::unexpected(LogError::db("the ledger's write-ahead file could not be synced"));
      }
    }
    return {};
  } else {
    // A commit that failed may leave the transaction open (a busy
    // database) or SQLite may have rolled it back already; either way
    // nothing of it stays, and the hook counts the loss once.
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    state->group_rolled_back();
    return std::unexpected(log_sql_err(ok.error()));
  }
}

std::optional<LogEntry> append_log_entry_or_log(SqliteDb& db, const std::filesystem::path& data_dir,
                                                std::string_view kind, const Json& body,
                                                std::int64_t ts) {
  auto entry = append_log_entry(db, kind, body, ts);
  if (entry) return std::move(*entry);
  if (!data_dir.empty()) {
    std::string line = "ledger append failed: kind ";
    line += utf8_lossy(kind);
    line += ": ";
    line += entry.error().text();
    append_log_line(data_dir, line);
  }
  return std::nullopt;
}

LogResult<std::vector<LogEntry>> read_all_log_entries(SqliteDb& db) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadAll);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  return read_entries(*stmt);
}

LogResult<std::vector<LogEntry>> read_last_log_entries(SqliteDb& db, std::uint64_t n) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadLast);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  // SQLite reads a negative LIMIT as "no limit"; clamp instead of wrapping.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto ok = stmt->bind(1, static_cast<std::int64_t>(std::min(n, kMax))); !ok) {
    return std::unexpected(log_sql_err(ok.error()));
  }
  auto entries = read_entries(*stmt);
  if (entries) std::reverse(entries->begin(), entries->end());
  return entries;
}

namespace {

// How many entries the range holds, counted from the time index alone, so
// that a month of entries is laid out once instead of being moved each time
// the list outgrows its room. Only a size hint: when the count cannot be had
// the read goes on without it and reports its own errors.
std::size_t count_between(SqliteDb& db, std::int64_t from, std::int64_t to) {
  auto stmt = db.prepare(kCountBetween);
  if (!stmt || !stmt->bind(1, from) || !stmt->bind(2, to)) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto count = stmt->column_int64(0);
  return count && *count > 0 ? static_cast<std::size_t>(*count) : 0;
}

}  // namespace

LogResult<std::vector<LogEntry>> read_log_entries_between(SqliteDb& db, std::int64_t from,
                                                          std::int64_t to) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadBetween);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, from); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(2, to); !ok) return std::unexpected(log_sql_err(ok.error()));
  return read_entries(*stmt, count_between(db, from, to));
}

LogResult<void> for_each_log_entry_between(SqliteDb& db, std::int64_t from, std::int64_t to,
                                           const std::function<void(const LogEntry&)>& visit) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadBetween);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, from); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(2, to); !ok) return std::unexpected(log_sql_err(ok.error()));
  return visit_entries(*stmt, [&](const LogEntry& entry) { visit(entry); });
}

LogResult<std::uint64_t> count_log_entries_between(SqliteDb& db, std::string_view kind, std::int64_t from,
                                                  std::int64_t to) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kCountKindBetween);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(2, from); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(3, to); !ok) return std::unexpected(log_sql_err(ok.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  if (!*row) return std::unexpected(LogError::db("count gave no row"));
  auto count = stmt->column_int64(0);
  if (!count) return std::unexpected(log_sql_err(count.error()));
  return static_cast<std::uint64_t>(*count);
}

LogResult<void> for_each_log_entry_of_kind_holding(SqliteDb& db, std::string_view kind, std::int64_t from,
                                                   std::int64_t to, std::string_view text,
                                                   const std::function<void(const LogEntry&)>& visit) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadKindBetweenHolding);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(2, from); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(3, to); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(4, text); !ok) return std::unexpected(log_sql_err(ok.error()));
  return visit_entries(*stmt, [&](const LogEntry& entry) { visit(entry); });
}

LogResult<const LogTally*> update_log_tally(SqliteDb& db, std::string_view name, std::string_view kind,
                                            std::string_view text, std::int64_t first_from,
                                            std::int64_t drop_before,
                                            const std::function<bool(const LogEntry&)>& keep) {
  (void)settle_handed(db);
  auto last = db.prepare(kLastSeq);
  if (!last) return std::unexpected(log_sql_err(last.error()));
  auto row = last->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  auto head = last->column_int64(0);
  if (!head) return std::unexpected(log_sql_err(head.error()));

  LedgerConnectionState& state = ledger_state_of(db);
  auto found = state.tallies.find(name);
  LogTally next = found == state.tallies.end() ? LogTally{} : found->second;
  const bool fresh = found == state.tallies.end() || *head < next.seen_seq;
  LogResult<void> visited;
  if (fresh) {
    next = LogTally{};
    auto stmt = db.prepare(kReadKindBetweenHolding);
    if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
    if (auto ok = stmt->bind(1, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
    if (auto ok = stmt->bind(2, first_from); !ok) return std::unexpected(log_sql_err(ok.error()));
    if (auto ok = stmt->bind(3, std::numeric_limits<std::int64_t>::max()); !ok) {
      return std::unexpected(log_sql_err(ok.error()));
    }
    if (auto ok = stmt->bind(4, text); !ok) return std::unexpected(log_sql_err(ok.error()));
    visited = visit_entries(*stmt, [&](const LogEntry& entry) {
      if (entry.seq <= *head && keep(entry)) next.times.push_back(entry.ts);
    });
  } else {
    auto stmt = db.prepare(kReadKindAfterHolding);
    if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
    if (auto ok = stmt->bind(1, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
    if (auto ok = stmt->bind(2, next.seen_seq); !ok) return std::unexpected(log_sql_err(ok.error()));
    if (auto ok = stmt->bind(3, *head); !ok) return std::unexpected(log_sql_err(ok.error()));
    if (auto ok = stmt->bind(4, text); !ok) return std::unexpected(log_sql_err(ok.error()));
    visited = visit_entries(*stmt, [&](const LogEntry& entry) {
      if (keep(entry)) next.times.push_back(entry.ts);
    });
  }
  if (!visited) return std::unexpected(visited.error());
  next.seen_seq = *head;
  std::erase_if(next.times, [drop_before](std::int64_t ts) { return ts < drop_before; });
  LogTally& stored = state.tallies[std::string(name)];
  stored = std::move(next);
  return &stored;
}

LogResult<std::vector<LogEntry>> read_recent_log_entries_of_kind(SqliteDb& db, std::uint64_t n,
                                                                 std::string_view kind, std::int64_t since) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadRecentKind);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto ok = stmt->bind(1, static_cast<std::int64_t>(std::min(n, kMax))); !ok) {
    return std::unexpected(log_sql_err(ok.error()));
  }
  if (auto ok = stmt->bind(2, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (auto ok = stmt->bind(3, since); !ok) return std::unexpected(log_sql_err(ok.error()));
  return read_entries(*stmt);
}

LogResult<void> for_each_log_entry_of_kind(SqliteDb& db, std::string_view kind,
                                           const std::function<void(const LogEntry&)>& visit) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadKind);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, kind); !ok) return std::unexpected(log_sql_err(ok.error()));
  return visit_entries(*stmt, [&](const LogEntry& entry) { visit(entry); });
}

LogResult<void> for_each_log_entry(SqliteDb& db, const std::function<void(const LogEntry&)>& visit) {
  (void)settle_handed(db);
  auto stmt = db.prepare(kReadAll);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  return visit_entries(*stmt, [&](const LogEntry& entry) { visit(entry); });
}

ReadResult<Anchor> anchor_from_json(const Json& value) {
  Anchor a;
  auto err = read_record(value, "struct Anchor",
                         {required("seq", a.seq, read_i64), required("hash", a.hash, read_string),
                          required("pruned_before_ts", a.pruned_before_ts, read_i64)});
  if (err) return std::unexpected(std::move(*err));
  return a;
}

ReadResult<Anchor> anchor_from_str(std::string_view payload) {
  auto value = parse_json(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return anchor_from_json(*value);
}

ChainCheck check_log_chain(std::span<const LogEntry> entries, const std::optional<ChainLink>& start) {
  ChainIntact state;
  state.last_seq = start ? start->seq : 0;
  state.head_hash = start ? start->hash : std::string(kZeroHash);
  for (const LogEntry& e : entries) {
    if (state.last_seq == std::numeric_limits<std::int64_t>::max() || e.seq != state.last_seq + 1) {
      return std::unexpected(ChainBroken{ChainBreak::seq_gap, e.seq});
    }
    if (e.prev_hash != state.head_hash) {
      return std::unexpected(ChainBroken{ChainBreak::prev_mismatch, e.seq});
    }
    if (log_entry_hash(e.seq, e.ts, e.kind, e.body, e.prev_hash) != e.hash) {
      return std::unexpected(ChainBroken{ChainBreak::hash_mismatch, e.seq});
    }
    if (!state.first_seq) state.first_seq = e.seq;
    state.last_seq = e.seq;
    state.head_hash = e.hash;
    ++state.count;
  }
  return state;
}

LedgerCheckError LedgerCheckError::from_break(const ChainBroken& broken) {
  switch (broken.reason) {
    case ChainBreak::hash_mismatch: return LedgerCheckError(Kind::Edited, broken.seq);
    case ChainBreak::prev_mismatch: return LedgerCheckError(Kind::BrokenLink, broken.seq);
    case ChainBreak::seq_gap: return LedgerCheckError(Kind::Gap, broken.seq);
  }
  return LedgerCheckError(Kind::Edited, broken.seq);
}

std::string LedgerCheckError::text() const {
  switch (kind_) {
    case Kind::Edited: return "Edited(" + std::to_string(seq_) + ")";
    case Kind::BrokenLink: return "BrokenLink(" + std::to_string(seq_) + ")";
    case Kind::Gap: return "Gap(" + std::to_string(seq_) + ")";
    case Kind::HeadMismatch: return "HeadMismatch";
    case Kind::BadAnchor: return "BadAnchor";
  }
  return "BadAnchor";
}

namespace {

// What the scan of recent decisions takes from one decision's body.
struct ScanFacts {
  bool browser = false;
  // Empty when the decision names no service that counts.
  std::string service;
};

ScanFacts scan_facts(std::string_view text) {
  ScanFacts facts;
  // An unparsable body counts as one without members.
  auto parsed = parse_json(text);
  const Json body = parsed ? std::move(*parsed) : Json();
  const std::string_view agent = json_str_ref(body, "agent");
  if (agent == kBrowserExtensionAgent) {
    facts.browser = true;
    return facts;
  }
  if (agent.starts_with("mcp:connect-") || agent == "mcp:broker") return facts;
  const std::string_view service = json_str_ref(body, "service");
  if (!service.empty() && !is_builtin_service(service)) facts.service = std::string(service);
  return facts;
}

// Reading the bodies is most of a scan's cost, and the phone's status card
// and the coverage route scan nearly the same entries again and again. The
// facts are kept by the exact body text they were read from, so no answer
// depends on which ledger or entry a body came from; the cache starts over
// when it grows past a few scans' worth.
class ScanFactsCache {
 public:
  const ScanFacts& get(const std::string& body) {
    if (const auto found = facts_.find(body); found != facts_.end()) return found->second;
    if (facts_.size() >= kMaxEntries) facts_.clear();
    return facts_.emplace(body, scan_facts(body)).first->second;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4 * kRecentScanSize;
  std::unordered_map<std::string, ScanFacts> facts_;
};

}  // namespace

RecentDecisions scan_recent_decisions(SqliteDb& db, std::int64_t now) {
  (void)settle_handed(db);
  static std::mutex cache_mutex;
  static ScanFactsCache cache;
  RecentDecisions out;
  // Only the time, kind and body of the newest entries are read, newest
  // first. A row whose columns do not read makes the whole scan count as a
  // failed read, as with any other read of the ledger.
  struct Decision {
    std::int64_t ts = 0;
    std::string body;
  };
  std::vector<Decision> newest_first;
  auto stmt = db.prepare(kReadRecentForScan);
  if (!stmt || !stmt->bind(1, static_cast<std::int64_t>(kRecentScanSize))) return out;
  while (true) {
    auto row = stmt->step();
    if (!row) return out;
    if (!*row) break;
    auto ts = stmt->column_int64(0);
    auto kind = stmt->column_text(1);
    auto body = stmt->column_text(2);
    if (!ts || !kind || !body || !is_valid_utf8(*kind) || !is_valid_utf8(*body)) return out;
    if (*kind == "decision") newest_first.push_back(Decision{*ts, std::move(*body)});
  }
  const std::lock_guard lock(cache_mutex);
  // Oldest first, so the services keep the order of their first appearance.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const Decision& e = *it;
    const ScanFacts& facts = cache.get(e.body);
    if (facts.browser) {
      // A difference that does not fit in 64 bits is a time far in the past
      // (too old) or far in the future (counted as recent, like any entry
      // stamped after now).
      std::int64_t age = 0;
      bool overflow = __builtin_sub_overflow(now, e.ts, &age);
      if (overflow ? e.ts > 0 : age < kRecentBrowserAge) out.browser_extension = true;
      continue;
    }
    if (facts.service.empty()) continue;
    if (std::find(out.services.begin(), out.services.end(), facts.service) == out.services.end()) {
      out.services.push_back(facts.service);
    }
  }
  return out;
}

}  // namespace korva
