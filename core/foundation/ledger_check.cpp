#include "core/foundation/ledger_check.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// The entry hash of log_entry_hash, computed with one digest context and one
// fetched SHA-256 for the whole walk: no allocation per entry.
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
    // Label, seq, ts and the kind's length: the fixed-size head of the data.
    unsigned char head[kLogDomainLabel.size() + 3 * 8];
    std::memcpy(head, kLogDomainLabel.data(), kLogDomainLabel.size());
    unsigned char* p = head + kLogDomainLabel.size();
    // Two's complement: the cast keeps the bit pattern of negative values.
    put_be64(p, static_cast<std::uint64_t>(seq));
    put_be64(p + 8, static_cast<std::uint64_t>(ts));
    put_be64(p + 16, kind.size());
    unsigned char body_size[8];
    put_be64(body_size, body.size());
    unsigned char prev_size[8];
    put_be64(prev_size, prev_hash.size());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx_, head, sizeof head) == 1 &&
                    EVP_DigestUpdate(ctx_, kind.data(), kind.size()) == 1 &&
                    EVP_DigestUpdate(ctx_, body_size, sizeof body_size) == 1 &&
                    EVP_DigestUpdate(ctx_, body.data(), body.size()) == 1 &&
                    EVP_DigestUpdate(ctx_, prev_size, sizeof prev_size) == 1 &&
                    EVP_DigestUpdate(ctx_, prev_hash.data(), prev_hash.size()) == 1 &&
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

// The chain walk itself. It holds one row at a time and allocates nothing
// per row: the running hash lives in a fixed buffer and every text is read
// in place from SQLite's row.
std::expected<LedgerSummary, LedgerFault> walk_chain(ReadOnlyDb& db, std::int64_t start_seq,
                                                     std::string_view start_hash, HashHex& running_hash) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), kStreamEntries.data(), static_cast<int>(kStreamEntries.size()), &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return unreadable(db);
  }
  const Stmt stmt(raw);

  EntryHasher hasher;
  LedgerSummary summary;
  summary.last_seq = start_seq;
  // A start hash that is not 64 characters can never be matched by a
  // prev_hash; the first entry then fails its link, as it should.
  bool running_valid = start_hash.size() == kHashHexSize;
  if (running_valid) std::memcpy(running_hash.data(), start_hash.data(), kHashHexSize);

  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt.get();
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_type(row, 1) != SQLITE_INTEGER) {
      return fault("the entry after entry " + std::to_string(summary.last_seq) +
                   " cannot be read: its seq or time is not a whole number");
    }
    const std::int64_t seq = sqlite3_column_int64(row, 0);
    const std::int64_t ts = sqlite3_column_int64(row, 1);
    for (int column = 2; column < 6; ++column) {
      if (sqlite3_column_type(row, column) != SQLITE_TEXT) {
        return fault("entry " + std::to_string(seq) + " cannot be read: a column that holds text holds something else");
      }
    }
    const std::string_view kind = column_text_view(row, 2);
    const std::string_view body = column_text_view(row, 3);
    const std::string_view prev_hash = column_text_view(row, 4);
    const std::string_view hash = column_text_view(row, 5);
    if (!is_utf8_text(kind) || !is_utf8_text(body) || !is_utf8_text(prev_hash) || !is_utf8_text(hash)) {
      return fault("entry " + std::to_string(seq) + " cannot be read: its text is not UTF-8");
    }

    if (summary.last_seq == std::numeric_limits<std::int64_t>::max() || seq != summary.last_seq + 1) {
      return fault("entries are missing before entry " + std::to_string(seq));
    }
    if (!running_valid || !same_hash(prev_hash, running_hash)) {
      return fault("entry " + std::to_string(seq) + " does not link to the entry before it");
    }
    if (!same_hash(hash, hasher.hash(seq, ts, kind, body, prev_hash))) {
      return fault("entry " + std::to_string(seq) + " was changed: its hash does not match its contents");
    }
    std::memcpy(running_hash.data(), hash.data(), kHashHexSize);
    summary.last_seq = seq;
    ++summary.count;
  }
  if (rc != SQLITE_DONE) return unreadable(db);
  return summary;
}

}  // namespace

SqliteResult<ReadOnlyDb> ReadOnlyDb::open_with(const std::filesystem::path& path, int flags) {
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

std::expected<LedgerSummary, LedgerFault> check_whole_ledger(ReadOnlyDb& db) {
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
  if (!has_entries_table && !has_meta_table) return LedgerSummary{.empty = true};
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
  auto summary = walk_chain(db, start_seq, start_hash, running_hash);
  if (!summary) return summary;

  // The head row is rewritten in the same transaction as every append, so
  // it always names the newest entry. Entries cut from the end leave a chain
  // that is whole up to its new end; only the head shows what is gone.
  auto head = meta_value(db, "head");
  if (!head) return std::unexpected(std::move(head.error()));
  if (summary->count == 0) {
    // All entries pruned behind an anchor: the head still names its entry.
    if (*head && start_seq > 0 && head_matches(**head, start_seq, running_hash)) return summary;
    if (*head) {
      const auto seq = head_seq(**head);
      return fault(seq ? "it holds no entries, but its head row names entry " + std::to_string(*seq)
                       : std::string("it holds no entries, but it has a head row"));
    }
    summary->empty = true;
    return summary;
  }
  if (!*head) return fault("its head row, which names the newest entry, is missing");
  if (!head_matches(**head, summary->last_seq, running_hash)) {
    const auto seq = head_seq(**head);
    if (seq && *seq != summary->last_seq) {
      return fault("its head row names entry " + std::to_string(*seq) + ", but the newest entry is " +
                   std::to_string(summary->last_seq));
    }
    return fault("its head row does not match the newest entry, " + std::to_string(summary->last_seq));
  }
  return summary;
}

}  // namespace korva
