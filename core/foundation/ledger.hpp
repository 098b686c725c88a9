#pragma once
// The hash-chained ledger in log.db: the append-only record of what was
// decided, answered and changed. Each entry carries the hash of the entry
// before it, so removing, reordering or editing an entry breaks the chain and
// the chain check finds where.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// The first 16 bytes hashed for every entry: the name and version of the
// entry format, then a zero byte. Proofs and any outside checker recompute
// entry hashes with it, so it must never change for this format; a new entry
// format gets a new label instead.
inline constexpr std::string_view kLogDomainLabel{"korva-ledger-v1\0", 16};

// The `prev_hash` of the first entry of a chain that has no anchor.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The kinds that append_log_entry accepts; the match is exact and
// case-sensitive.
inline constexpr std::array<std::string_view, 16> kLogKinds = {
    "decision",      "agent-mismatch",     "read-observed", "grant",
    "answer-rule",   "answer",             "second_key",    "stop-certificate",
    "pause",         "supervision-pause",  "supervision-resume", "rule-change",
    "config-change", "spend-release",      "pass",          "phone",
};

bool is_log_kind(std::string_view kind);

// Service names that the classifiers and the engine give themselves; the
// coverage report lists only the other ones.
inline constexpr std::array<std::string_view, 11> kBuiltinServices = {
    "files",        "shell",              "web",          "claude-code",
    "project-files", "persistence",       "korva-config", "unreadable-command",
    "agent-script", "unknown-tool",       "browser",
};

bool is_builtin_service(std::string_view service);

// One row of log_entries, in column order.
struct LogEntry {
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  std::string kind;
  std::string body;  // the canonical JSON text of the entry's body
  std::string prev_hash;
  std::string hash;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class LogError {
 public:
  enum class Kind : std::uint8_t { Db, UnknownKind };

  // The database's message, or the parse error of an unreadable anchor.
  static LogError db(std::string message) { return LogError(Kind::Db, std::move(message)); }
  // The refused kind text.
  static LogError unknown_kind(std::string kind) { return LogError(Kind::UnknownKind, std::move(kind)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The variant's name, then the message quoted and escaped in parentheses:
  // UnknownKind("decisions"). Callers put this into their own reports.
  std::string text() const;

  friend bool operator==(const LogError&, const LogError&) = default;

 private:
  LogError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using LogResult = std::expected<T, LogError>;

// Wraps a database failure as the ledger's `Db` error.
LogError log_sql_err(const SqliteError& error);

// Opens (creating) log.db, switches it to the WAL journal and FULL
// synchronous mode, in that order, and creates both tables when missing,
// with an index on the entries' kind so that the readers by kind do not
// walk the whole ledger.
LogResult<SqliteDb> open_log_db(const std::filesystem::path& path);

// The entry hash: lower-case hex SHA-256 over the domain label, seq and ts
// as 8-byte big-endian integers, then kind, body and prev_hash each as an
// 8-byte big-endian byte length followed by the bytes.
std::string log_entry_hash(std::int64_t seq, std::int64_t ts, std::string_view kind,
                           std::string_view body, std::string_view prev_hash);

// The only writer of log_entries. Refuses an unknown kind before touching
// the database; otherwise writes the entry and the head row in one
// transaction and gives back the stored entry (its seq is the receipt).
// Inside a transaction that is already open (a group, below) the entry
// and its head row go in under a savepoint of their own instead: a failed
// append takes back only itself, and the entry is durable once that
// transaction commits.
//
// The connection keeps the chain head it last wrote in memory and reads it
// back only when it cannot vouch for it: after a transaction of its own was
// rolled back, or when another connection changed the database.
//
// In a group whose entries another thread stores (LogGroup below) the entry
// is given back before it is stored, and without its hash.
LogResult<LogEntry> append_log_entry(SqliteDb& db, std::string_view kind, const Json& body,
                                     std::int64_t ts);

// Group commit. While a group is open on a connection, the first append
// begins one transaction (holding the write lock), every append goes into
// it under its own savepoint, and commit() makes all of them durable with
// one sync. The caller answers whoever an entry was written for only after
// a commit that covers it succeeded.
//
// Appends are numbered in the order they succeed inside the group; a
// commit that fails (and a transaction SQLite rolls back by itself) loses
// every entry since the previous commit, and kept() tells a caller whether
// a run of appends it made survived.
enum class LogGroupSync : std::uint8_t {
  AtCommit,  // commit() returns once the entries are on disk
  Deferred,  // commit_unsynced() is used; see there
};

// The ledger's writer on another thread, seen from the connection whose
// group hands entries to it. Entries are handed over in chain order, each
// numbered as the group's appends are (see LogGroup::appended()).
class LogHandOff {
 public:
  // Called once the entries handed over with it were stored or refused,
  // with the append number below which every entry handed over so far is
  // durable; gives the number of requests it left unanswered.
  using Release = std::function<std::size_t(std::uint64_t durable_end)>;

  virtual ~LogHandOff() = default;
  // Takes the entries appended as numbers first, first + 1, and so on.
  virtual void hand_over(std::uint64_t first, std::vector<LogEntry> entries, Release release) = 0;
  // Blocks until everything handed over was stored or refused. False while
  // a refusal stands: then nothing handed over after it was stored.
  virtual bool settle() = 0;
  // How many entries handed over are not stored or refused yet. Read on
  // every append, so it must not wait for the writer.
  virtual std::size_t waiting_entries() const = 0;
};

// The most entries that may be appended and not yet be on disk. What else
// the service keeps (effects, lineage) may name an entry as soon as it is
// appended, before the group that holds it is committed; an append that
// would leave more than this many entries waiting first waits until those
// before it are stored. So after a crash no other store names an entry more
// than this far past the ledger's last one, and the opening can tell such a
// crash from a ledger that lost entries it had made durable.
inline constexpr std::uint64_t kMaxEntriesNotDurable = 256;

class LogGroup {
 public:
  explicit LogGroup(SqliteDb& db, LogGroupSync sync = LogGroupSync::AtCommit);
  // A group whose entries another thread stores. Each append builds its
  // entry from the head the connection keeps in memory and touches no file;
  // the entries wait in the group until hand_over() (or a reader of the
  // ledger, or make_log_durable(), which hand them over and wait until they
  // are stored, so that they read what was appended). The entry an append
  // gives back has no hash yet, and its prev_hash only when the head had
  // just been read from the database: the writer fills both in as it stores
  // the entries (store_log_entries).
  LogGroup(SqliteDb& db, LogHandOff& hand_off);
  // Commits what is still open; a failure loses those entries as commit()
  // would, so callers commit and look at the result themselves first.
  ~LogGroup();
  LogGroup(const LogGroup&) = delete;
  LogGroup& operator=(const LogGroup&) = delete;

  // The number of appends that succeeded inside this group so far.
  std::uint64_t appended() const;
  // Makes every entry appended so far durable. Nothing to do is success.
  LogResult<void> commit();
  // In a Deferred group: commits every entry appended so far without
  // waiting for the disk. The entries are in the database for this and
  // later appends, which chain on them, but they are durable only once the
  // write-ahead file (log_wal_path) has been synced; nobody may be answered
  // about them before that. A failure loses them exactly as commit() would.
  // Checkpoints still sync as usual, and make_log_durable() inside the
  // group still syncs. In a group of the other kind this is commit().
  LogResult<void> commit_unsynced();
  // Whether the appends numbered from (inclusive) to to (exclusive) are all
  // still there: none of them was lost with a failed commit or rollback.
  bool kept(std::uint64_t from, std::uint64_t to) const;
  // In a group with a hand-off: hands the entries appended since the last
  // hand-over to the writer, with `release` to call once they are stored.
  void hand_over(LogHandOff::Release release);

 private:
  SqliteDb* db_;
};

// For writers that keep something outside the ledger which must never be
// ahead of it (the pass store's file): commits the open group, if any, so
// that what was appended so far is on disk before they write. Outside a
// group every append is durable already and this does nothing.
LogResult<void> make_log_durable(SqliteDb& db);

// Drops the chain head the connection keeps in memory, so that the next
// append reads it from the database: after entries handed to a writer were
// refused, the head goes back to the last entry that was stored.
void forget_log_head(SqliteDb& db);

// Test hooks of the steps that store handed entries; an empty one passes.
struct LogStoreSteps {
  // Runs before each entry's insert; false refuses the entry as a failed
  // write would.
  std::function<bool(const LogEntry&)> write;
  // Runs before the commit; false fails it as a failed sync would.
  std::function<bool()> commit;
};

struct LogStoreResult {
  std::size_t stored = 0;         // the leading entries now durable
  std::optional<LogError> error;  // why the others were not stored
};

// The writer's side of a hand-off: stores entries built elsewhere, in
// order, in one transaction committed at the connection's (full) sync
// level. The first entry must continue the stored chain: its seq follows
// the stored head's, and its prev_hash, when it has one, is the head's
// hash. An entry without a hash is sealed first, in place: its prev_hash,
// when empty, becomes the hash of the entry before it (the stored head's
// for the first), and its hash is computed from that. An entry that cannot
// be written is refused with every one after it, since they chain on it;
// those before it are committed.
LogStoreResult store_log_entries(SqliteDb& db, std::span<LogEntry> entries, const LogStoreSteps& steps = {});

// The write-ahead file of the ledger database at `db_path`, the one a
// commit without sync leaves to be synced.
std::filesystem::path log_wal_path(const std::filesystem::path& db_path);

// Opens the file at the path afresh, so a file put in the place of the one
// written is synced as itself and never vouched for by mistake (a link in
// that place is refused), and fdatasyncs it. False when that failed.
bool sync_wal_file(const std::filesystem::path& path);

// Copies everything committed so far into the database file and syncs it
// (after syncing the write-ahead file), so that entries whose own sync
// failed are durable again if they can be. Fails when the copy is not
// complete, e.g. while a reader holds an older snapshot.
LogResult<void> checkpoint_log(SqliteDb& db);

// For callers that go on when an append fails: appends, and on failure
// writes a korvad.log line in the data folder naming the kind and the error,
// so the lost entry leaves a trace. An empty data folder path writes no line
// (an engine without a data folder writes no files).
std::optional<LogEntry> append_log_entry_or_log(SqliteDb& db, const std::filesystem::path& data_dir,
                                                std::string_view kind, const Json& body,
                                                std::int64_t ts);

// Readers. Each gives entries in ascending seq order; a row of another shape
// or any database failure gives `Db`.
LogResult<std::vector<LogEntry>> read_all_log_entries(SqliteDb& db);
// The newest n entries.
LogResult<std::vector<LogEntry>> read_last_log_entries(SqliteDb& db, std::uint64_t n);
// The entries with from <= ts < to.
LogResult<std::vector<LogEntry>> read_log_entries_between(SqliteDb& db, std::int64_t from,
                                                          std::int64_t to);
// The entries of one kind with ts >= since among the newest n entries of
// any kind.
LogResult<std::vector<LogEntry>> read_recent_log_entries_of_kind(SqliteDb& db, std::uint64_t n,
                                                                 std::string_view kind, std::int64_t since);
// How many entries of one kind have from <= ts < to.
LogResult<std::uint64_t> count_log_entries_between(SqliteDb& db, std::string_view kind, std::int64_t from,
                                                  std::int64_t to);

// Steps through the entries of one kind with from <= ts < to whose body
// holds `text` byte for byte, in no promised order. The text only narrows
// the rows read: it can appear anywhere in a body, so callers read each body
// to learn what it says. The caveat below holds here too.
LogResult<void> for_each_log_entry_of_kind_holding(SqliteDb& db, std::string_view kind, std::int64_t from,
                                                   std::int64_t to, std::string_view text,
                                                   const std::function<void(const LogEntry&)>& visit);

// A reader's running list of the times of the rare entries it looks for,
// kept with the connection so that each look reads only what was appended
// since the last one. `seen_seq` is the newest seq already looked at; 0
// before the first look.
struct LogTally {
  std::int64_t seen_seq = 0;
  std::vector<std::int64_t> times;
};

// Brings the tally named `name` up to date with the entries of one kind
// whose body holds `text` and that `keep` accepts: on the first look (or
// when the ledger is shorter than the tally had seen, as after a recovery)
// those with ts >= `first_from`, afterwards those appended since. The text
// only narrows the rows read, as above. Times before `drop_before` are
// dropped from the list. On a failure the tally is left as it was.
LogResult<const LogTally*> update_log_tally(SqliteDb& db, std::string_view name, std::string_view kind,
                                            std::string_view text, std::int64_t first_from,
                                            std::int64_t drop_before,
                                            const std::function<bool(const LogEntry&)>& keep);

// Steps through the entries of one kind in seq order, one row at a time
// through one prepared statement, handing each to `visit`; memory does not
// grow with the ledger. On a failure part of the entries may have been
// visited already: callers that must treat an unreadable ledger as an
// empty one gather what they learn and use it only on success.
LogResult<void> for_each_log_entry_of_kind(SqliteDb& db, std::string_view kind,
                                           const std::function<void(const LogEntry&)>& visit);

// Every entry in seq order, read as read_all_log_entries reads them (the
// same statement, the same row checks), but handed to `visit` one at a time
// so that a check of the whole ledger does not hold it in memory. The same
// caveat holds: on a failure part of the entries were visited already.
LogResult<void> for_each_log_entry(SqliteDb& db, const std::function<void(const LogEntry&)>& visit);

// The last entry of a run that is no longer in log_entries, kept signed in
// the `anchor` row of log_meta. Appending continues the chain from it when
// the table is empty.
struct Anchor {
  std::int64_t seq = 0;
  std::string hash;
  std::int64_t pruned_before_ts = 0;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

ReadResult<Anchor> anchor_from_json(const Json& value);
// Reads an anchor from a signed envelope's payload text.
ReadResult<Anchor> anchor_from_str(std::string_view payload);

// The entry before a run of entries: where a chain check starts.
struct ChainLink {
  std::int64_t seq = 0;
  std::string hash;
};

enum class ChainBreak : std::uint8_t {
  hash_mismatch = 0,  // the stored hash differs from the recomputed one
  prev_mismatch = 1,  // prev_hash differs from the previous entry's hash
  seq_gap = 2,        // seq is not the previous seq plus 1
};

struct ChainIntact {
  std::optional<std::int64_t> first_seq;  // none when no entries were given
  std::int64_t last_seq = 0;              // the start's seq when no entries were given
  std::string head_hash;                  // the start hash when no entries were given
  std::uint64_t count = 0;

  friend bool operator==(const ChainIntact&, const ChainIntact&) = default;
};

struct ChainBroken {
  ChainBreak reason = ChainBreak::hash_mismatch;
  std::int64_t seq = 0;  // the entry at which the break was found

  friend bool operator==(const ChainBroken&, const ChainBroken&) = default;
};

using ChainCheck = std::expected<ChainIntact, ChainBroken>;

// Walks entries in the given order from the start link (seq 0 and the zero
// hash without one) and reports the first failing test of the first failing
// entry: its seq, then its prev_hash, then its own hash.
ChainCheck check_log_chain(std::span<const LogEntry> entries,
                           const std::optional<ChainLink>& start = std::nullopt);

// The result of the whole-ledger check as the proof routes report it.
class LedgerCheckError {
 public:
  enum class Kind : std::uint8_t { Edited, BrokenLink, Gap, HeadMismatch, BadAnchor };

  static LedgerCheckError from_break(const ChainBroken& broken);
  static LedgerCheckError head_mismatch() { return LedgerCheckError(Kind::HeadMismatch, 0); }
  static LedgerCheckError bad_anchor() { return LedgerCheckError(Kind::BadAnchor, 0); }

  Kind kind() const { return kind_; }
  // The entry's seq for Edited, BrokenLink and Gap; zero otherwise.
  std::int64_t seq() const { return seq_; }

  // "Edited(3)", "BrokenLink(4)", "Gap(12)", "HeadMismatch", "BadAnchor".
  std::string text() const;

  friend bool operator==(const LedgerCheckError&, const LedgerCheckError&) = default;

 private:
  LedgerCheckError(Kind kind, std::int64_t seq) : kind_(kind), seq_(seq) {}
  Kind kind_;
  std::int64_t seq_;
};

struct RecentDecisions {
  // The browser extension's agent decided within the last 30 days.
  bool browser_extension = false;
  // Services named by other agents' recent decisions, each once, in order of
  // first appearance, built-in service names left out.
  std::vector<std::string> services;
};

// Looks at the decisions among the newest 5000 entries. A read failure
// counts as an empty ledger: the coverage report must still answer.
RecentDecisions scan_recent_decisions(SqliteDb& db, std::int64_t now);

}  // namespace korva
