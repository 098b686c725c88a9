#include "core/policy/spend.hpp"

#include <limits>
#include <system_error>

#include "core/foundation/fatal.hpp"

namespace korva {

// The store's internals, for the operations below only.
struct SpendLedgerAccess {
  static SqliteDb& db(SpendLedger& ledger) { return ledger.db_; }
  static SpendSums& sums(SpendLedger& ledger) { return ledger.sums_; }
  static SpendWriters writers(const SpendLedger& ledger) { return ledger.writers_; }
};

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerWeek = 7 * kSecondsPerDay;
// 1970-01-01 was a Thursday: Monday 1969-12-29 began three days earlier.
constexpr std::int64_t kEpochToMonday = 3 * kSecondsPerDay;
constexpr int kBusyTimeoutMs = 5000;
// The day and week of now and of a reservation are the windows asked about;
// room for a few more covers a day or a week that has just turned.
constexpr std::size_t kKeptWindows = 4;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS reservations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "agent TEXT NOT NULL, vendor TEXT NOT NULL, cents INTEGER NOT NULL, ts INTEGER NOT NULL, "
    "state TEXT NOT NULL CHECK (state IN ('reserved','committed')))";
// Summing a window reads only the index, never the table.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS reservations_ts ON reservations (ts, cents)";
// The sum, and the smallest amount, which tells whether the sum may be kept.
constexpr std::string_view kSumWindow =
    "SELECT COALESCE(SUM(cents),0), MIN(cents) FROM reservations WHERE ts >= ?1 AND ts < ?2";
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kInsert =
    "INSERT INTO reservations (agent, vendor, cents, ts, state) VALUES (?1, ?2, ?3, ?4, 'reserved')";
constexpr std::string_view kCommit =
    "UPDATE reservations SET state='committed' WHERE id=?1 AND state='reserved'";
constexpr std::string_view kRelease =
    "DELETE FROM reservations WHERE id=?1 AND state='reserved' RETURNING cents, ts";

// Times and offsets come from callers and, in the end, from the clock and the
// environment; the window arithmetic is done in 128 bits so that absurd
// values give a clamped window instead of overflowing.
__extension__ using Wide = __int128;

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t clamp64(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : v > hi ? hi : v);
}

SpendError db_error(const SqliteError& e) { return SpendError::database_error(e.message); }

// Forgets every kept sum.
void drop_sums(SpendSums& sums) {
  sums.version.reset();
  sums.windows.clear();
}

// Brings the kept sums up to the file's present state: when another
// connection committed a change since they were read, they are dropped.
// Within a transaction this is the state the transaction sees.
SpendResult<void> check_version(SqliteDb& db, SpendSums& sums) {
  auto stmt = db.prepare(kDataVersion);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(SpendError::database_error("query returned no rows"));
  auto version = stmt->column_int64(0);
  if (!version) return std::unexpected(db_error(version.error()));
  if (sums.version != *version) {
    sums.windows.clear();
    sums.version = *version;
  }
  return {};
}

// The kept sum of the window, if there is one.
std::optional<std::int64_t> kept_sum(const SpendSums& sums, TimeWindow w) {
  for (const SpendSums::Window& kept : sums.windows) {
    if (kept.span == w) return kept.cents;
  }
  return std::nullopt;
}

// The sum of the window: kept from before, or read from the file and kept.
SpendResult<std::int64_t> sum_window(SqliteDb& db, SpendSums& sums, TimeWindow w) {
  if (auto kept = kept_sum(sums, w)) return *kept;
  auto stmt = db.prepare(kSumWindow);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto ok = stmt->bind(1, w.start); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->bind(2, w.end); !ok) return std::unexpected(db_error(ok.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(SpendError::database_error("query returned no rows"));
  auto sum = stmt->column_int64(0);
  if (!sum) return std::unexpected(db_error(sum.error()));
  // A negative amount (which only another writer can have put there) would
  // let the database's running sum overflow where a kept sum would not, so
  // such a window is always summed afresh.
  const bool keepable = stmt->column_is_null(1) || stmt->column_int64(1).value_or(-1) >= 0;
  if (keepable && sums.version) {
    if (sums.windows.size() >= kKeptWindows) sums.windows.erase(sums.windows.begin());
    sums.windows.push_back(SpendSums::Window{w, *sum});
  }
  return *sum;
}

bool in_window(TimeWindow w, std::int64_t ts) { return ts >= w.start && ts < w.end; }

// Counts a row this store inserted into every kept window that holds it. A
// window whose sum would leave 64 bits is dropped, so that the next read
// meets the database's own overflow error as it always did.
void add_to_sums(SpendSums& sums, std::int64_t ts, std::int64_t cents) {
  std::erase_if(sums.windows, [&](SpendSums::Window& kept) {
    if (!in_window(kept.span, ts)) return false;
    return __builtin_add_overflow(kept.cents, cents, &kept.cents);
  });
}

// Takes a row this store deleted out of every kept window that holds it.
void remove_from_sums(SpendSums& sums, std::int64_t ts, std::int64_t cents) {
  std::erase_if(sums.windows, [&](SpendSums::Window& kept) {
    if (!in_window(kept.span, ts)) return false;
    return __builtin_sub_overflow(kept.cents, cents, &kept.cents);
  });
}

// True when sum + cents is above the cap. A sum that does not fit in 64 bits
// is above every cap.
bool passes_cap(std::int64_t sum, std::int64_t cents, std::int64_t cap) {
  std::int64_t total = 0;
  if (__builtin_add_overflow(sum, cents, &total)) return true;
  return total > cap;
}

SpendResult<void> commit_one(SpendLedger& ledger, std::int64_t id) {
  auto lock = lock_spend_ledger(ledger);
  SqliteDb& db = SpendLedgerAccess::db(ledger);
  auto stmt = db.prepare(kCommit);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto ok = stmt->bind(1, id); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db_error(ok.error()));
  if (db.changes() != 1) return std::unexpected(SpendError::of(SpendError::Kind::not_reserved));
  // A committed row keeps counting as it did while reserved: no sum moves.
  return {};
}

SpendResult<void> release_one(SpendLedger& ledger, std::int64_t id) {
  auto lock = lock_spend_ledger(ledger);
  SqliteDb& db = SpendLedgerAccess::db(ledger);
  SpendSums& sums = SpendLedgerAccess::sums(ledger);
  auto stmt = db.prepare(kRelease);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto ok = stmt->bind(1, id); !ok) return std::unexpected(db_error(ok.error()));
  auto row = stmt->step();
  if (!row) {
    drop_sums(sums);
    return std::unexpected(db_error(row.error()));
  }
  if (!*row) return std::unexpected(SpendError::of(SpendError::Kind::not_reserved));
  auto cents = stmt->column_int64(0);
  auto ts = stmt->column_int64(1);
  // The delete is committed once the statement has run to its end.
  auto done = stmt->step();
  if (!done || *done || !cents || !ts) {
    // Whatever happened to the row, the kept sums may no longer match it.
    drop_sums(sums);
    if (!done) return std::unexpected(db_error(done.error()));
    return {};
  }
  remove_from_sums(sums, *ts, *cents);
  return {};
}

}  // namespace

std::string_view SpendError::name() const {
  switch (kind) {
    case Kind::over_day_cap: return "over_day_cap";
    case Kind::over_week_cap: return "over_week_cap";
    case Kind::negative_amount: return "negative_amount";
    case Kind::not_reserved: return "not_reserved";
    case Kind::database: return "database";
  }
  return "database";
}

std::string SpendError::text() const {
  std::string out(name());
  if (kind == Kind::database) {
    out += ": ";
    out += message;
  }
  return out;
}

TimeWindow local_day_window(std::int64_t t, std::int64_t utc_offset) {
  Wide d = floor_div(Wide{t} + utc_offset, kSecondsPerDay);
  Wide start = d * kSecondsPerDay - utc_offset;
  return TimeWindow{clamp64(start), clamp64(start + kSecondsPerDay)};
}

TimeWindow local_week_window(std::int64_t t, std::int64_t utc_offset) {
  Wide d = floor_div(Wide{t} + utc_offset, kSecondsPerDay);
  Wide w = floor_div(d + 3, 7);
  Wide start = w * kSecondsPerWeek - kEpochToMonday - utc_offset;
  return TimeWindow{clamp64(start), clamp64(start + kSecondsPerWeek)};
}

std::unique_lock<std::mutex> lock_spend_ledger(SpendLedger& ledger) {
  // std::mutex has no poisoning; what can fail is the lock itself (a system
  // error, or a deadlock that the library detects). Either means the store's
  // one-at-a-time promise can no longer be kept.
  try {
    return std::unique_lock<std::mutex>(*ledger.mutex_);
  } catch (const std::system_error&) {
    fatal("ledger lock");
  }
}

SpendResult<SpendLedger> open_spend_ledger(const std::filesystem::path& path, SpendWriters writers) {
  auto db = SqliteDb::open(path);
  if (!db) return std::unexpected(db_error(db.error()));
  if (auto ok = db->set_busy_timeout(kBusyTimeoutMs); !ok) return std::unexpected(db_error(ok.error()));
  // WAL lets the sums be read while another connection writes. A file that
  // cannot change its journal now (another process holds it) keeps the one
  // it has: the store works the same in either, so that is no failure.
  (void)db->exec("PRAGMA journal_mode=WAL");
  // Full sync: a reservation the decision counted is on disk before the
  // agent is answered, as in the rollback journal before.
  if (auto ok = db->exec("PRAGMA synchronous=FULL"); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = db->exec(kCreateTable); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = db->exec(kCreateIndex); !ok) return std::unexpected(db_error(ok.error()));
  return SpendLedger(std::move(*db), writers);
}

SpendResult<std::int64_t> reserve_spend(SpendLedger& ledger, std::string_view agent,
                                        std::string_view vendor, std::int64_t cents, std::int64_t ts,
                                        std::int64_t utc_offset, std::optional<std::int64_t> day_cap,
                                        std::optional<std::int64_t> week_cap) {
  if (cents < 0) return std::unexpected(SpendError::of(SpendError::Kind::negative_amount));

  auto lock = lock_spend_ledger(ledger);
  SqliteDb& db = SpendLedgerAccess::db(ledger);
  SpendSums& sums = SpendLedgerAccess::sums(ledger);
  // Immediate: the write lock is taken before the sums are read, so no other
  // connection can insert between the check and our insert.
  auto tx = SqliteTransaction::begin(db, SqliteTransaction::Mode::Immediate);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // Under the write lock the file is as new as it gets: the kept sums are
  // checked against it once, and the new row is then added to them.
  if (auto ok = check_version(db, sums); !ok) return std::unexpected(ok.error());

  if (day_cap) {
    auto sum = sum_window(db, sums, local_day_window(ts, utc_offset));
    if (!sum) return std::unexpected(sum.error());
    if (passes_cap(*sum, cents, *day_cap)) {
      return std::unexpected(SpendError::of(SpendError::Kind::over_day_cap));
    }
  }
  if (week_cap) {
    auto sum = sum_window(db, sums, local_week_window(ts, utc_offset));
    if (!sum) return std::unexpected(sum.error());
    if (passes_cap(*sum, cents, *week_cap)) {
      return std::unexpected(SpendError::of(SpendError::Kind::over_week_cap));
    }
  }

  auto stmt = db.prepare(kInsert);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto ok = stmt->bind(1, agent); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->bind(2, vendor); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->bind(3, cents); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->bind(4, ts); !ok) return std::unexpected(db_error(ok.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db_error(ok.error()));
  std::int64_t id = db.last_insert_rowid();

  if (auto ok = tx->commit(); !ok) {
    // A failed commit may or may not have reached the file.
    drop_sums(sums);
    return std::unexpected(db_error(ok.error()));
  }
  add_to_sums(sums, ts, cents);
  return id;
}

SpendResult<void> commit_spend(SpendLedger& ledger, std::int64_t id) { return commit_one(ledger, id); }

SpendResult<void> release_spend(SpendLedger& ledger, std::int64_t id) { return release_one(ledger, id); }

SpendResult<SpendTotals> spend_totals(SpendLedger& ledger, std::int64_t now, std::int64_t utc_offset) {
  auto lock = lock_spend_ledger(ledger);
  SqliteDb& db = SpendLedgerAccess::db(ledger);
  SpendSums& sums = SpendLedgerAccess::sums(ledger);
  const TimeWindow day_window = local_day_window(now, utc_offset);
  const TimeWindow week_window = local_week_window(now, utc_offset);
  // Sums are kept only while they match the file (any doubt drops them),
  // and nobody else changes the file of the only writer.
  if (SpendLedgerAccess::writers(ledger) == SpendWriters::ThisStoreOnly && sums.version) {
    const auto day = kept_sum(sums, day_window);
    const auto week = kept_sum(sums, week_window);
    if (day && week) return SpendTotals{*day, *week};
  }
  // One read transaction, so the version and the day and week sums all see
  // the same rows.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  if (auto ok = check_version(db, sums); !ok) return std::unexpected(ok.error());
  auto day = sum_window(db, sums, day_window);
  if (!day) return std::unexpected(day.error());
  auto week = sum_window(db, sums, week_window);
  if (!week) return std::unexpected(week.error());
  // Nothing was written; ending the transaction either way is the same.
  tx->rollback();
  return SpendTotals{*day, *week};
}

}  // namespace korva
