#pragma once
// Spend reservations: money actions are counted against the day and week caps
// before they run. A reservation is made when the decision allows the action,
// committed when the agent reports that it ran and deleted when it failed;
// every row in a window counts, whatever its state, so an action whose report
// never comes keeps counting against the caps.
//
// The store is one SQLite connection behind a mutex: the engine's store
// (ledger.db) is used from the main thread, the broker's (losses.db) from its
// connection threads.
//
// The file is the only record of what was reserved. Beside it the store keeps
// the sums of the few windows it was last asked about, so a decision does not
// add up a year of reservations each time: they change with each reserve and
// release made through this store, and are dropped whenever SQLite reports
// that another connection changed the file, to be summed again from it.
//
// Finding out whether another connection changed the file costs a read
// transaction and its locks. A store opened as the file's only writer (the
// engine's: the service is the one writer of ledger.db while it runs, and
// it opens the file afresh whenever another process may have written it)
// skips that when it has the sums it is asked for, so the decision's totals
// make no system call; its reservations still look under the write lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/sqlite.hpp"

namespace korva {

struct SpendError {
  enum class Kind { over_day_cap, over_week_cap, negative_amount, not_reserved, database };
  Kind kind = Kind::database;
  std::string message;  // the database's text for `database`; empty otherwise

  static SpendError of(Kind kind) { return SpendError{kind, {}}; }
  static SpendError database_error(std::string message) {
    return SpendError{Kind::database, std::move(message)};
  }

  // The variant's name ("over_day_cap" ...).
  std::string_view name() const;
  // The name, followed for `database` by ": " and the database's text.
  std::string text() const;

  friend bool operator==(const SpendError&, const SpendError&) = default;
};

template <class T>
using SpendResult = std::expected<T, SpendError>;

// A half-open span of Unix seconds [start, end).
struct TimeWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// The local calendar day that holds the instant t, for a UTC offset in
// seconds (east positive).
TimeWindow local_day_window(std::int64_t t, std::int64_t utc_offset);
// The local week, Monday 00:00 to the next Monday 00:00, that holds t.
TimeWindow local_week_window(std::int64_t t, std::int64_t utc_offset);

// The sums of reservation windows read before, valid for one state of the
// file. Only windows whose rows are all non-negative are kept: their sum
// then overflows exactly when the database's own sum would.
struct SpendSums {
  struct Window {
    TimeWindow span;
    std::int64_t cents = 0;
  };
  // SQLite's data_version when the windows last matched the file; none when
  // nothing is known.
  std::optional<std::int64_t> version;
  // A few windows, the one read last at the back.
  std::vector<Window> windows;
};

// Who may write the file while the store is open.
enum class SpendWriters : std::uint8_t {
  Shared,         // other connections too: every read looks for their changes
  ThisStoreOnly,  // only this store: totals it has kept are given as they are
};

class SpendLedger {
 public:
  SpendLedger(SpendLedger&&) noexcept = default;
  SpendLedger& operator=(SpendLedger&&) noexcept = default;

 private:
  friend SpendResult<SpendLedger> open_spend_ledger(const std::filesystem::path& path, SpendWriters writers);
  friend std::unique_lock<std::mutex> lock_spend_ledger(SpendLedger& ledger);
  friend struct SpendLedgerAccess;
  SpendLedger(SqliteDb db, SpendWriters writers)
      : db_(std::move(db)), writers_(writers), mutex_(std::make_unique<std::mutex>()) {}

  SqliteDb db_;
  SpendWriters writers_ = SpendWriters::Shared;
  SpendSums sums_;
  // Held by pointer so that the store can be moved into its owner after it
  // opens; it is never moved while in use.
  std::unique_ptr<std::mutex> mutex_;
};

// Opens (creating) the database file, sets a busy time-out of 5000 ms so a
// second connection to the same file waits instead of failing, puts it in
// WAL mode with full sync, and creates the reservations table and its index
// on the reservation time when they are missing.
SpendResult<SpendLedger> open_spend_ledger(const std::filesystem::path& path,
                                           SpendWriters writers = SpendWriters::Shared);

// Takes the store's mutex. A lock that cannot be taken is a broken invariant
// and stops the process with "ledger lock".
std::unique_lock<std::mutex> lock_spend_ledger(SpendLedger& ledger);

// Reserves `cents` for the agent and vendor at time `ts`, refused when the
// local day's (or week's) sum plus the amount would pass the cap. Gives the
// new reservation's id. The sums and the insert run in one immediate
// transaction, so two writers cannot both squeeze under the same cap.
SpendResult<std::int64_t> reserve_spend(SpendLedger& ledger, std::string_view agent,
                                        std::string_view vendor, std::int64_t cents, std::int64_t ts,
                                        std::int64_t utc_offset, std::optional<std::int64_t> day_cap,
                                        std::optional<std::int64_t> week_cap);

// Marks a reserved row committed; `not_reserved` when no reserved row has
// that id (also for a second commit of the same id).
SpendResult<void> commit_spend(SpendLedger& ledger, std::int64_t id);

// Deletes a reserved row; a committed row is left alone (`not_reserved`).
SpendResult<void> release_spend(SpendLedger& ledger, std::int64_t id);

struct SpendTotals {
  std::int64_t spent_today = 0;
  std::int64_t spent_week = 0;
  friend bool operator==(const SpendTotals&, const SpendTotals&) = default;
};

// The sums of all rows in the local day and week windows of `now`, read in
// one transaction. A store that is its file's only writer gives sums it
// kept without touching the file.
SpendResult<SpendTotals> spend_totals(SpendLedger& ledger, std::int64_t now, std::int64_t utc_offset);

}  // namespace korva
