#pragma once
// The whole-ledger check the engine runs before it opens log.db for
// writing: every entry, its link and its hash, from the first to the head
// row. A ledger that fails it is never extended, since an entry appended to a
// broken chain would hide the break.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/sqlite.hpp"

struct sqlite3;

namespace korva {

// A connection to an existing database that only ever reads it: the checks
// that run before a store is opened for writing use it, so a damaged file is
// left exactly as it was found. Closing it never checkpoints a WAL into the
// file. It may create the empty -wal and -shm companions of a WAL database.
class ReadOnlyDb {
 public:
  // read-only; a missing file is an error, never a new database.
  static SqliteResult<ReadOnlyDb> open(const std::filesystem::path& path);
  // Opened for writing but only read through, so that SQLite can roll back
  // a transaction a crash left in a hot rollback journal; nothing else is
  // ever written. A missing file is an error.
  static SqliteResult<ReadOnlyDb> open_for_journal_rollback(const std::filesystem::path& path);

  ReadOnlyDb() = default;
  ~ReadOnlyDb();
  ReadOnlyDb(ReadOnlyDb&& other) noexcept;
  ReadOnlyDb& operator=(ReadOnlyDb&& other) noexcept;
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs one constant statement, with an optional text bound to ?1, and
  // gives its first row's first column as text: none when there is no row;
  // the empty text for a row whose column is not text.
  SqliteResult<std::optional<std::string>> first_text(std::string_view sql,
                                                      std::optional<std::string_view> param = std::nullopt);
  // Every row's first column as text, for small constant queries.
  SqliteResult<std::vector<std::string>> all_texts(std::string_view sql);
  // The latest failure on this connection.
  SqliteError last_error() const;

 private:
  explicit ReadOnlyDb(sqlite3* db) : db_(db) {}
  static SqliteResult<ReadOnlyDb> open_with(const std::filesystem::path& path, int flags);
  sqlite3* db_ = nullptr;
};

// Entries of one kind whose body holds every text of all_of and at least one
// of any_of (when any_of is not empty), looked for while the check walks the
// ledger so that nothing needs to read it a second time. The texts are
// compared byte for byte.
struct LedgerSearch {
  std::string_view kind;
  std::vector<std::string_view> all_of;
  std::vector<std::string_view> any_of;
};

// The seqs of the two newest entries a search found, and how many it found.
struct LedgerSearchHits {
  std::optional<std::int64_t> newest;
  std::optional<std::int64_t> second_newest;
  std::uint64_t count = 0;

  friend bool operator==(const LedgerSearchHits&, const LedgerSearchHits&) = default;
};

// What an intact ledger holds.
struct LedgerSummary {
  // No entries and no head row: a ledger nothing has been written to yet
  // (its tables may be missing too).
  bool empty = false;
  std::uint64_t count = 0;
  // The newest entry's seq; the anchor's (or 0) when there are no entries.
  std::int64_t last_seq = 0;
  // One for each search the check was given, in the same order.
  std::vector<LedgerSearchHits> hits;

  friend bool operator==(const LedgerSummary&, const LedgerSummary&) = default;
};

// What is wrong with a ledger, in the words the service reports to the
// person (for example "entry 7 was changed: its hash does not match its
// contents").
struct LedgerFault {
  std::string text;
  // The file could not be reached (locked, no permission, out of memory)
  // rather than read as damaged: no reason to set it aside.
  bool access = false;

  friend bool operator==(const LedgerFault&, const LedgerFault&) = default;
};

// True for SQLite's primary result codes that say the file could not be
// reached just now (busy, locked, no permission, no memory, cannot open), as
// opposed to what it holds being damaged. An I/O error while reading counts
// as damage: a file that cannot be read back is not one to write into.
bool is_access_failure(int sqlite_code);

// Walks every row of log_entries in seq order, checking what
// check_log_chain checks; the ledger is never held in memory. Then it
// compares the head row with the newest entry so that entries removed from
// the end are found too. The chain starts from the anchor row when there is
// one. Any database failure, a row of another shape, a head row without
// entries or entries without a head row is a fault.
//
// A long ledger in the table layout the ledger itself creates is read in a
// few ranges of seqs at once, each on its own read-only connection to the
// same file and its own thread; the ranges are joined by their links. Any
// fault found that way, or any doubt (a connection or thread not to be had),
// sends the check through the single ordered walk, so the fault reported is
// always the one that walk names. The searches are answered from the same
// reading, for an intact ledger only.
std::expected<LedgerSummary, LedgerFault> check_whole_ledger(ReadOnlyDb& db,
                                                             std::span<const LedgerSearch> searches = {});

}  // namespace korva
