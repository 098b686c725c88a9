#include "core/foundation/ledger_check.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {
namespace {

constexpr std::string_view kSelectTables =
    "SELECT name FROM sqlite_schema WHERE type='table' AND name IN ('log_entries','log_meta')";
constexpr std::string_view kSelectMeta = "SELECT v FROM log_meta WHERE k=?1";
constexpr std::string_view kStreamEntries =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries ORDER BY seq";
// The table as the ledger creates it, in the words SQLite keeps for it: seq
// is then the table's own row key, a whole number that no two rows share, so
// ranges of seqs are read straight from the table's tree and together hold
// every row.
constexpr std::string_view kSelectEntriesTable =
    "SELECT sql FROM sqlite_schema WHERE type='table' AND name='log_entries'";
constexpr std::string_view kRowKeyedEntriesTable =
    "CREATE TABLE log_entries (seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, kind TEXT NOT NULL, "
    "body TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL)";
constexpr std::string_view kRangeCacheSize = "PRAGMA cache_size=64";
constexpr std::string_view kSelectLastSeq = "SELECT MAX(seq) FROM log_entries";
constexpr std::string_view kRangeEntries =
    "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq";

constexpr std::size_t kHashHexSize = 64;
// The same patience as the engine's own connections.
constexpr int kReadOnlyBusyTimeoutMs = 5000;
constexpr char kHexDigits[] = "0123456789abcdef";

using HashHex = std::array<char, kHashHexSize>;

void put_be64(unsigned char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// The entry hash of log_entry_hash, computed with one digest context, one
// fetched SHA-256 and one message buffer for the whole walk: nothing is
// allocated per entry once the buffer has grown to the longest entry.
class EntryHasher {
 public:
  EntryHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    // Without SHA-256 no entry can be checked, and claiming one intact would
    // be a lie; the library is broken past using.
    if (md_ == nullptr || ctx_ == nullptr) fatal("ledger check: SHA-256 unavailable");
  }
  ~EntryHasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  EntryHasher(const EntryHasher&) = delete;
  EntryHasher& operator=(const EntryHasher&) = delete;

  HashHex hash(std::int64_t seq, std::int64_t ts, std::string_view kind, std::string_view body,
               std::string_view prev_hash) {
    // The whole message is laid out in one reused buffer and digested in
    // one update: each update call costs more than copying a few hundred
    // bytes. Label, seq, ts and the kind's length come first.
    const std::size_t size = kLogDomainLabel.size() + 3 * 8 + kind.size() + 8 + body.size() + 8 + prev_hash.size();
    if (message_.size() < size) message_.resize(size);
    unsigned char* p = message_.data();
    std::memcpy(p, kLogDomainLabel.data(), kLogDomainLabel.size());
    p += kLogDomainLabel.size();
    // Two's complement: the cast keeps the bit pattern of negative values.
    put_be64(p, static_cast<std::uint64_t>(seq));
    put_be64(p + 8, static_cast<std::uint64_t>(ts));
    put_be64(p + 16, kind.size());
    p += 24;
    std::memcpy(p, kind.data(), kind.size());
    p += kind.size();
    put_be64(p, body.size());
    p += 8;
    std::memcpy(p, body.data(), body.size());
    p += body.size();
    put_be64(p, prev_hash.size());
    p += 8;
    std::memcpy(p, prev_hash.data(), prev_hash.size());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx_, message_.data(), size) == 1 &&
                    EVP_DigestFinal_ex(ctx_, digest, &length) == 1 && length == 32;
    if (!ok) fatal("ledger check: SHA-256 failed");
    HashHex out;
    for (unsigned int i = 0; i < 32; ++i) {
      out[2 * i] = kHexDigits[digest[i] >> 4];
      out[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
    }
    return out;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  std::vector<unsigned char> message_;
};

bool same_hash(std::string_view text, const HashHex& hash) {
  return text.size() == kHashHexSize && std::memcmp(text.data(), hash.data(), kHashHexSize) == 0;
}

// ASCII is checked eight bytes at a time; only text with other bytes goes
// through the full UTF-8 reader. Ledger text is nearly always ASCII.
bool is_utf8_text(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  if ((high & 0x8080808080808080ULL) == 0) return true;
  return is_valid_utf8(text);
}

bool body_holds(std::string_view body, std::string_view text) {
  return text.empty() || ::memmem(body.data(), body.size(), text.data(), text.size()) != nullptr;
}

bool search_matches(const LedgerSearch& search, std::string_view kind, std::string_view body) {
  if (kind != search.kind) return false;
  for (const std::string_view text : search.all_of) {
    if (!body_holds(body, text)) return false;
  }
  if (search.any_of.empty()) return true;
  // The texts are looked for through the first part they all share, so the
  // body is scanned once rather than once for each text: a text occurs
  // exactly where that part does and the rest follows.
  std::size_t shared = search.any_of.front().size();
  for (const std::string_view text : search.any_of) {
    const std::string_view first = search.any_of.front();
    std::size_t same = 0;
    while (same < shared && same < text.size() && text[same] == first[same]) ++same;
    shared = same;
  }
  if (shared == 0) {
    for (const std::string_view text : search.any_of) {
      if (body_holds(body, text)) return true;
    }
    return false;
  }
  const std::string_view lead = search.any_of.front().substr(0, shared);
  std::size_t from = 0;
  while (from < body.size()) {
    const void* found = ::memmem(body.data() + from, body.size() - from, lead.data(), lead.size());
    if (found == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
    for (const std::string_view text : search.any_of) {
      if (body.substr(at).starts_with(text)) return true;
    }
    from = at + 1;
  }
  return false;
}

// Rows come in rising seq order, so the newest hit is always the latest.
void note_hits(std::span<const LedgerSearch> searches, std::vector<LedgerSearchHits>& hits, std::int64_t seq,
               std::string_view kind, std::string_view body) {
  for (std::size_t i = 0; i < searches.size(); ++i) {
    if (!search_matches(searches[i], kind, body)) continue;
    hits[i].second_newest = hits[i].newest;
    hits[i].newest = seq;
    ++hits[i].count;
  }
}

// Adds the hits of a later stretch of the ledger to those of the stretch
// before it.
void add_later_hits(LedgerSearchHits& into, const LedgerSearchHits& later) {
  if (!later.newest) return;
  const std::uint64_t count = into.count + later.count;
  if (later.second_newest) {
    into = later;
    into.count = count;
    return;
  }
  into.count = count;
  into.second_newest = into.newest;
  into.newest = later.newest;
}

std::unexpected<LedgerFault> fault(std::string text) { return std::unexpected(LedgerFault{std::move(text)}); }

std::unexpected<LedgerFault> unreadable(const SqliteError& error) {
  return std::unexpected(LedgerFault{"it cannot be read: " + error.message, is_access_failure(error.code)});
}

std::unexpected<LedgerFault> unreadable(ReadOnlyDb& db) { return unreadable(db.last_error()); }

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One value of log_meta, none when the row is missing.
std::expected<std::optional<std::string>, LedgerFault> meta_value(ReadOnlyDb& db, std::string_view key) {
  auto value = db.first_text(kSelectMeta, key);
  if (!value) return unreadable(value.error());
  return std::move(*value);
}

// The head row's text: the newest entry's seq, a colon, its hash.
bool head_matches(std::string_view head, std::int64_t seq, const HashHex& hash) {
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos) return false;
  std::int64_t head_seq = 0;
  const char* first = head.data();
  const char* last = head.data() + colon;
  auto [end, ec] = std::from_chars(first, last, head_seq);
  if (ec != std::errc() || end != last || head_seq != seq) return false;
  return same_hash(head.substr(colon + 1), hash);
}

// The seq the head row names, when it names one.
std::optional<std::int64_t> head_seq(std::string_view head) {
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + colon, seq);
  if (ec != std::errc() || end != head.data() + colon) return std::nullopt;
  return seq;
}

std::string_view column_text_view(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(size));
}

// Rows waiting for their hash check, copied out of SQLite's row into one
// buffer. A batch is filled, checked and then filled again: after the first
// few its buffers have all the room they need, so nothing is allocated per
// row.
struct RowBatch {
  struct Row {
    std::int64_t seq = 0;
    std::int64_t ts = 0;
    std::size_t kind_at = 0, kind_size = 0;
    std::size_t body_at = 0, body_size = 0;
    std::size_t prev_at = 0;  // prev_hash and hash are both 64 characters
    std::size_t hash_at = 0;
  };
  std::string bytes;
  std::vector<Row> rows;

  void clear() {
    bytes.clear();
    rows.clear();
  }

  std::size_t put(std::string_view text) {
    const std::size_t at = bytes.size();
    bytes.append(text);
    return at;
  }

  // The first entry whose stored hash is not the hash of its contents.
  std::optional<std::int64_t> first_mismatch(EntryHasher& hasher) const {
    const std::string_view all(bytes);
    for (const Row& row : rows) {
      const HashHex computed = hasher.hash(row.seq, row.ts, all.substr(row.kind_at, row.kind_size),
                                           all.substr(row.body_at, row.body_size),
                                           all.substr(row.prev_at, kHashHexSize));
      if (!same_hash(all.substr(row.hash_at, kHashHexSize), computed)) return row.seq;
    }
    return std::nullopt;
  }
};

constexpr std::size_t kBatchRows = 4096;

// Hashing is the larger half of the walk's work and every entry's hash can
// be checked on its own once the links are known to hold, so batches of rows
// are hashed on a few threads while the walk reads on. The threads touch
// nothing but the batches handed to them.
class HashPool {
 public:
  HashPool() {
    const unsigned cores = std::thread::hardware_concurrency();
    workers_ = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
    for (unsigned i = 0; i < workers_ + 2; ++i) {
      batches_.push_back(std::make_unique<RowBatch>());
      free_.push_back(batches_.back().get());
    }
  }

  ~HashPool() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  RowBatch* take_free() {
    std::unique_lock lock(mutex_);
    batch_free_.wait(lock, [this] { return !free_.empty(); });
    RowBatch* batch = free_.back();
    free_.pop_back();
    return batch;
  }

  void submit(RowBatch* batch) {
    if (threads_.empty() && !synchronous_) start();
    if (synchronous_) {
      check(batch, own_hasher_);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      work_.push_back(batch);
      ++pending_;
    }
    work_ready_.notify_one();
  }

  // The first mismatch found so far, if any: the walk need not read past it.
  std::optional<std::int64_t> mismatch_so_far() {
    const std::lock_guard lock(mutex_);
    return mismatch_;
  }

  // Checks the last, partly filled batch and waits for every other one;
  // gives the first entry whose hash does not match.
  std::optional<std::int64_t> finish(RowBatch* last) {
    if (threads_.empty()) {
      // A ledger smaller than one batch is hashed right here.
      check(last, own_hasher_);
    } else {
      submit(last);
    }
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return pending_ == 0; });
    return mismatch_;
  }

 private:
  void start() {
    try {
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No threads to be had: every batch is hashed on the walk's own
      // thread, which is slower but the same check.
      if (threads_.empty()) synchronous_ = true;
    }
  }

  void check(RowBatch* batch, EntryHasher& hasher) {
    const std::optional<std::int64_t> found = batch->first_mismatch(hasher);
    batch->clear();
    const std::lock_guard lock(mutex_);
    if (found && (!mismatch_ || *found < *mismatch_)) mismatch_ = found;
    free_.push_back(batch);
    batch_free_.notify_one();
  }

  void run() {
    EntryHasher hasher;
    for (;;) {
      RowBatch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return stop_ || !work_.empty(); });
        if (work_.empty()) return;
        batch = work_.front();
        work_.pop_front();
      }
      check(batch, hasher);
      {
        const std::lock_guard lock(mutex_);
        --pending_;
      }
      all_done_.notify_all();
    }
  }

  unsigned workers_ = 1;
  bool synchronous_ = false;
  EntryHasher own_hasher_;
  std::vector<std::unique_ptr<RowBatch>> batches_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_free_;
  std::condition_variable all_done_;
  std::deque<RowBatch*> work_;
  std::vector<RowBatch*> free_;
  std::size_t pending_ = 0;
  bool stop_ = false;
  std::optional<std::int64_t> mismatch_;
};

std::string changed_text(std::int64_t seq) {
  return "entry " + std::to_string(seq) + " was changed: its hash does not match its contents";
}

// The chain walk itself. It reads one row at a time and allocates nothing
// per row: the running hash lives in a fixed buffer and the texts are read
// in place from SQLite's row, then copied into a reused batch for hashing.
// The links (seq and prev_hash) are checked here as the rows come; a fault
// found here at entry k stands unless a hash mismatch turns up at an entry
// before k, since the first failing entry is the one to report.
std::expected<LedgerSummary, LedgerFault> walk_chain(ReadOnlyDb& db, std::int64_t start_seq,
                                                     std::string_view start_hash, HashHex& running_hash,
                                                     std::span<const LedgerSearch> searches) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), kStreamEntries.data(), static_cast<int>(kStreamEntries.size()), &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return unreadable(db);
  }
  const Stmt stmt(raw);

  LedgerSummary summary;
  summary.last_seq = start_seq;
  summary.hits.resize(searches.size());
  // A start hash that is not 64 characters can never be matched by a
  // prev_hash; the first entry then fails its link, as it should.
  bool running_valid = start_hash.size() == kHashHexSize;
  if (running_valid) std::memcpy(running_hash.data(), start_hash.data(), kHashHexSize);

  HashPool pool;
  RowBatch* batch = pool.take_free();
  // A fault the walk found itself: the entry and what is wrong with it.
  std::optional<std::pair<std::int64_t, std::string>> found;

  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt.get();
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_type(row, 1) != SQLITE_INTEGER) {
      found.emplace(summary.last_seq + 1, "the entry after entry " + std::to_string(summary.last_seq) +
                                              " cannot be read: its seq or time is not a whole number");
      break;
    }
    const std::int64_t seq = sqlite3_column_int64(row, 0);
    const std::int64_t ts = sqlite3_column_int64(row, 1);
    bool all_text = true;
    for (int column = 2; column < 6; ++column) all_text = all_text && sqlite3_column_type(row, column) == SQLITE_TEXT;
    if (!all_text) {
      found.emplace(seq, "entry " + std::to_string(seq) + " cannot be read: a column that holds text holds something else");
      break;
    }
    const std::string_view kind = column_text_view(row, 2);
    const std::string_view body = column_text_view(row, 3);
    const std::string_view prev_hash = column_text_view(row, 4);
    const std::string_view hash = column_text_view(row, 5);
    if (!is_utf8_text(kind) || !is_utf8_text(body) || !is_utf8_text(prev_hash) || !is_utf8_text(hash)) {
      found.emplace(seq, "entry " + std::to_string(seq) + " cannot be read: its text is not UTF-8");
      break;
    }
    if (summary.last_seq == std::numeric_limits<std::int64_t>::max() || seq != summary.last_seq + 1) {
      found.emplace(seq, "entries are missing before entry " + std::to_string(seq));
      break;
    }
    if (!running_valid || !same_hash(prev_hash, running_hash)) {
      found.emplace(seq, "entry " + std::to_string(seq) + " does not link to the entry before it");
      break;
    }
    // A stored hash of another length matches no SHA-256.
    if (hash.size() != kHashHexSize) {
      found.emplace(seq, changed_text(seq));
      break;
    }
    RowBatch::Row entry;
    entry.seq = seq;
    entry.ts = ts;
    entry.kind_at = batch->put(kind);
    entry.kind_size = kind.size();
    entry.body_at = batch->put(body);
    entry.body_size = body.size();
    entry.prev_at = batch->put(prev_hash);
    entry.hash_at = batch->put(hash);
    batch->rows.push_back(entry);
    if (batch->rows.size() == kBatchRows) {
      pool.submit(batch);
      batch = pool.take_free();
      // A mismatch already found comes before anything still to be read.
      if (pool.mismatch_so_far()) break;
    }

    note_hits(searches, summary.hits, seq, kind, body);
    std::memcpy(running_hash.data(), hash.data(), kHashHexSize);
    summary.last_seq = seq;
    ++summary.count;
  }
  const bool read_failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
  const LedgerFault read_fault = read_failed ? unreadable(db).error() : LedgerFault{};

  const std::optional<std::int64_t> mismatch = pool.finish(batch);
  if (mismatch && (!found || *mismatch < found->first)) return fault(changed_text(*mismatch));
  if (found) return fault(std::move(found->second));
  if (read_failed) return std::unexpected(read_fault);
  return summary;
}

// One stretch of seqs read on its own connection. The links inside it and
// every hash are checked as the rows come, on the stretch's own thread; the
// link into its first row is checked when the stretches are joined.
struct SeqRange {
  std::int64_t low = 0;   // the first seq it holds, inclusive
  std::int64_t high = 0;  // the last seq it holds, inclusive
  // Set once every row of the range was read and passed every check.
  bool clean = false;
  std::uint64_t count = 0;
  std::int64_t first_seq = 0;
  std::int64_t last_seq = 0;
  HashHex first_prev_hash{};
  HashHex last_hash{};
  std::vector<LedgerSearchHits> hits;
};

// Reads one range and checks each of its rows as walk_chain does. It stops
// at the first row that fails, without naming the fault: the ordered walk
// names it.
void walk_range(sqlite3* db, SeqRange& range, std::span<const LedgerSearch> searches) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kRangeEntries.data(), static_cast<int>(kRangeEntries.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  const Stmt stmt(raw);
  if (sqlite3_bind_int64(raw, 1, range.low) != SQLITE_OK || sqlite3_bind_int64(raw, 2, range.high) != SQLITE_OK) {
    return;
  }
  range.hits.assign(searches.size(), LedgerSearchHits{});
  EntryHasher hasher;
  HashHex running{};
  std::int64_t last = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_INTEGER) return;
    for (int column = 2; column < 6; ++column) {
      if (sqlite3_column_type(raw, column) != SQLITE_TEXT) return;
    }
    const std::int64_t seq = sqlite3_column_int64(raw, 0);
    const std::int64_t ts = sqlite3_column_int64(raw, 1);
    const std::string_view kind = column_text_view(raw, 2);
    const std::string_view body = column_text_view(raw, 3);
    const std::string_view prev_hash = column_text_view(raw, 4);
    const std::string_view hash = column_text_view(raw, 5);
    if (!is_utf8_text(kind) || !is_utf8_text(body) || !is_utf8_text(prev_hash) || !is_utf8_text(hash)) return;
    if (range.count == 0) {
      if (prev_hash.size() != kHashHexSize) return;
      range.first_seq = seq;
      std::memcpy(range.first_prev_hash.data(), prev_hash.data(), kHashHexSize);
    } else if (last == std::numeric_limits<std::int64_t>::max() || seq != last + 1 || !same_hash(prev_hash, running)) {
      return;
    }
    if (hash.size() != kHashHexSize || !same_hash(hash, hasher.hash(seq, ts, kind, body, prev_hash))) return;
    note_hits(searches, range.hits, seq, kind, body);
    std::memcpy(running.data(), hash.data(), kHashHexSize);
    last = seq;
    ++range.count;
  }
  if (rc != SQLITE_DONE) return;
  range.last_seq = last;
  range.last_hash = running;
  range.clean = true;
}

// Below this many entries a range is not worth its connection and thread.
constexpr std::int64_t kMinRangeEntries = 8192;
constexpr unsigned kMaxRanges = 8;

bool is_row_keyed_ledger(ReadOnlyDb& db) {
  auto sql = db.first_text(kSelectEntriesTable);
  return sql && *sql && **sql == kRowKeyedEntriesTable;
}

// The ranges the seqs after start_seq up to last_seq split into, the first
// reaching down to the smallest seq and the last up to the largest, so that
// together they hold every row whatever its seq. Empty when the ledger is too
// short to be worth splitting.
std::vector<SeqRange> split_seqs(std::int64_t start_seq, std::int64_t last_seq) {
  const __int128 span = static_cast<__int128>(last_seq) - start_seq;
  if (span < 2 * kMinRangeEntries) return {};
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRanges);
  const auto count = static_cast<unsigned>(std::min<__int128>(cores, span / kMinRangeEntries));
  if (count < 2) return {};
  std::vector<SeqRange> ranges(count);
  for (unsigned i = 0; i < count; ++i) {
    ranges[i].low = i == 0 ? std::numeric_limits<std::int64_t>::min()
                           : static_cast<std::int64_t>(start_seq + 1 + span * i / count);
    if (i > 0) ranges[i - 1].high = ranges[i].low - 1;
  }
  ranges.back().high = std::numeric_limits<std::int64_t>::max();
  return ranges;
}

// The whole chain read in ranges at once: a summary when every range is
// clean and each one links to the one before it, the running hash then being
// the newest entry's. None when the ranges cannot vouch for the ledger, be it
// a fault, a failure or a layout they do not read.
std::optional<LedgerSummary> walk_in_ranges(ReadOnlyDb& db, std::int64_t start_seq, std::string_view start_hash,
                                            HashHex& running_hash, std::span<const LedgerSearch> searches) {
  if (start_hash.size() != kHashHexSize || !is_row_keyed_ledger(db)) return std::nullopt;
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::int64_t last_seq = 0;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(), kSelectLastSeq.data(), static_cast<int>(kSelectLastSeq.size()), &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::nullopt;
    }
    const Stmt stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_INTEGER) return std::nullopt;
    last_seq = sqlite3_column_int64(raw, 0);
  }
  std::vector<SeqRange> ranges = split_seqs(start_seq, last_seq);
  if (ranges.empty()) return std::nullopt;

  // Each range has a connection of its own; the first is read on this
  // thread, each other one on a thread of its own.
  const std::filesystem::path path(file);
  const auto read_range = [&path, searches](SeqRange& range) {
    try {
      auto own = ReadOnlyDb::open(path);
      // A forward walk needs only the pages on the way from the root to
      // the current row: a small cache spares allocating, and first
      // touching, two megabytes for each connection.
      if (own && sqlite3_exec(own->handle(), kRangeCacheSize.data(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        walk_range(own->handle(), range, searches);
      }
    } catch (const std::bad_alloc&) {
      range.clean = false;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < ranges.size(); ++i) threads.emplace_back(read_range, std::ref(ranges[i]));
  } catch (const std::system_error&) {
    for (std::thread& thread : threads) thread.join();
    return std::nullopt;
  }
  read_range(ranges.front());
  for (std::thread& thread : threads) thread.join();

  LedgerSummary summary;
  summary.last_seq = start_seq;
  summary.hits.resize(searches.size());
  std::memcpy(running_hash.data(), start_hash.data(), kHashHexSize);
  for (const SeqRange& range : ranges) {
    if (!range.clean) return std::nullopt;
    if (range.count == 0) continue;
    if (summary.last_seq == std::numeric_limits<std::int64_t>::max() || range.first_seq != summary.last_seq + 1 ||
        range.first_prev_hash != running_hash) {
      return std::nullopt;
    }
    summary.count += range.count;
    summary.last_seq = range.last_seq;
    running_hash = range.last_hash;
    for (std::size_t i = 0; i < searches.size(); ++i) add_later_hits(summary.hits[i], range.hits[i]);
  }
  return summary;
}

// Compares the head row with the newest entry the walk found.
std::expected<LedgerSummary, LedgerFault> check_head(ReadOnlyDb& db, std::int64_t start_seq,
                                                     const HashHex& running_hash, LedgerSummary summary) {
  // The head row is rewritten in the same transaction as every append, so
  // it always names the newest entry. Entries cut from the end leave a chain
  // that is whole up to its new end; only the head shows what is gone.
  auto head = meta_value(db, "head");
  if (!head) return std::unexpected(std::move(head.error()));
  if (summary.count == 0) {
    // All entries pruned behind an anchor: the head still names its entry.
    if (*head && start_seq > 0 && head_matches(**head, start_seq, running_hash)) return summary;
    if (*head) {
      const auto seq = head_seq(**head);
      return fault(seq ? "it holds no entries, but its head row names entry " + std::to_string(*seq)
                       : std::string("it holds no entries, but it has a head row"));
    }
    summary.empty = true;
    return summary;
  }
  if (!*head) return fault("its head row, which names the newest entry, is missing");
  if (!head_matches(**head, summary.last_seq, running_hash)) {
    const auto seq = head_seq(**head);
    if (seq && *seq != summary.last_seq) {
      return fault("its head row names entry " + std::to_string(*seq) + ", but the newest entry is " +
                   std::to_string(summary.last_seq));
    }
    return fault("its head row does not match the newest entry, " + std::to_string(summary.last_seq));
  }
  return summary;
}

}  // namespace

// The look before SQLite opens a file, shared with SqliteDb::open
// (sqlite.cpp): a folder keeps SQLite's own refusal, a pipe or a link ours.
SqliteResult<void> check_database_file(const std::filesystem::path& path);

SqliteResult<ReadOnlyDb> ReadOnlyDb::open_with(const std::filesystem::path& path, int flags) {
  // A pipe or a link in the file's place is refused before SQLite waits on
  // it or follows it.
  if (auto fit = check_database_file(path); !fit) return std::unexpected(fit.error());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error{rc & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  // A connection that only reads must not move a WAL into the file when it
  // closes: the file may be the damaged one.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kReadOnlyBusyTimeoutMs);
  return ReadOnlyDb(db);
}

// One thread uses a connection from opening to closing, so SQLite's own
// locking around every call is only cost: the walk calls it six times a row.
SqliteResult<ReadOnlyDb> ReadOnlyDb::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

SqliteResult<ReadOnlyDb> ReadOnlyDb::open_for_journal_rollback(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

ReadOnlyDb::~ReadOnlyDb() { sqlite3_close_v2(db_); }

ReadOnlyDb::ReadOnlyDb(ReadOnlyDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

ReadOnlyDb& ReadOnlyDb::operator=(ReadOnlyDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteError ReadOnlyDb::last_error() const {
  if (db_ == nullptr) return SqliteError{SQLITE_MISUSE, "no connection"};
  return SqliteError{sqlite3_errcode(db_) & 0xff, sqlite3_errmsg(db_)};
}

SqliteResult<std::optional<std::string>> ReadOnlyDb::first_text(std::string_view sql,
                                                                std::optional<std::string_view> param) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  const Stmt stmt(raw);
  if (param && sqlite3_bind_text(raw, 1, param->data(), static_cast<int>(param->size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(last_error());
  if (sqlite3_column_type(raw, 0) != SQLITE_TEXT) return std::optional<std::string>(std::string());
  return std::optional<std::string>(std::string(column_text_view(raw, 0)));
}

SqliteResult<std::vector<std::string>> ReadOnlyDb::all_texts(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  const Stmt stmt(raw);
  std::vector<std::string> out;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.emplace_back(column_text_view(raw, 0));
  if (rc != SQLITE_DONE) return std::unexpected(last_error());
  return out;
}

bool is_access_failure(int sqlite_code) {
  switch (sqlite_code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

std::expected<LedgerSummary, LedgerFault> check_whole_ledger(ReadOnlyDb& db, std::span<const LedgerSearch> searches) {
  bool has_entries_table = false;
  bool has_meta_table = false;
  {
    auto tables = db.all_texts(kSelectTables);
    if (!tables) return unreadable(tables.error());
    for (const std::string& name : *tables) {
      if (name == "log_entries") has_entries_table = true;
      if (name == "log_meta") has_meta_table = true;
    }
  }
  // A database without the ledger's tables has never held an entry.
  if (!has_entries_table && !has_meta_table) {
    LedgerSummary empty{.empty = true};
    empty.hits.resize(searches.size());
    return empty;
  }
  if (!has_entries_table) return fault("its table of entries is missing");
  if (!has_meta_table) return fault("its table of head and anchor rows is missing");

  // The chain continues from the anchor when there is one, as appending
  // does; an envelope whose payload does not read is a damaged anchor.
  std::int64_t start_seq = 0;
  std::string start_hash(kZeroHash);
  auto anchor_text = meta_value(db, "anchor");
  if (!anchor_text) return std::unexpected(std::move(anchor_text.error()));
  if (*anchor_text) {
    if (auto doc = signed_doc_from_str(**anchor_text)) {
      auto anchor = anchor_from_str(doc->payload);
      if (!anchor) return fault("its anchor row cannot be read: " + anchor.error().text());
      start_seq = anchor->seq;
      start_hash = std::move(anchor->hash);
    }
  }

  HashHex running_hash{};
  // A ledger the ranges vouch for is intact; anything else, the head row
  // included, is decided by the ordered walk, which names the first fault.
  if (auto ranged = walk_in_ranges(db, start_seq, start_hash, running_hash, searches)) {
    auto checked = check_head(db, start_seq, running_hash, std::move(*ranged));
    if (checked) return checked;
  }
  auto summary = walk_chain(db, start_seq, start_hash, running_hash, searches);
  if (!summary) return summary;
  return check_head(db, start_seq, running_hash, std::move(*summary));
}

}  // namespace korva
