/*
 * Turns the text of a read into salted database rows and later answers questions against them.
 * Opening the store settles the salt first, because value hashes and fingerprints both depend on
 * it and match only under the same one. Storing extracts values, hashes them and, for sensitive
 * text, adds fingerprints, all inside one transaction. Look-ups repeat the same hashing or
 * fingerprinting on the new input and compare the results, so both sides must go through the same
 * functions. Database errors travel up as LineageError values.
 */
#include "core/action/lineage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/action/domain.hpp"
#include "core/action/text_fingerprint.hpp"
#include "core/action/url.hpp"
#include "core/foundation/codec.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// Indexed by the numeric value of LineageLabel, so the order here must follow the enum. The names
// are also what the label column holds, so rows already stored keep the old word if one is
// changed.
constexpr std::array<std::string_view, 6> kLabelNames = {"user", "rule", "mandate", "answer", "untrusted",
                                                          "sensitive"};

// Run at each opening, so every statement is IF NOT EXISTS. That also means an edit to a column
// here does not reach a table that already exists. The receipt column is the one in lineage_values
// that may be null by design, and the indexes on hash and fp serve the look-ups below.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS lineage_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS lineage_values(\n"
    "  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, hash TEXT NOT NULL, label TEXT NOT NULL,\n"
    "  source TEXT NOT NULL, agent TEXT NOT NULL, session TEXT NOT NULL, ts INTEGER NOT NULL, receipt INTEGER);\n"
    "CREATE INDEX IF NOT EXISTS lv_hash ON lineage_values(hash);\n"
    "CREATE TABLE IF NOT EXISTS lineage_fp(\n"
    "  fp INTEGER NOT NULL, source TEXT NOT NULL, doc INTEGER NOT NULL, agent TEXT NOT NULL,\n"
    "  session TEXT NOT NULL, ts INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS lf_fp ON lineage_fp(fp);";

LineageError from_sqlite(const SqliteError& e) { return LineageError{e.message}; }

// Returning a bare unexpected lets one helper serve functions with different result types, since
// it converts to any LineageResult. Call it only after r has tested false: error() on a result
// that holds a value is undefined.
template <class T>
std::unexpected<LineageError> fail(const SqliteResult<T>& r) {
  return std::unexpected(from_sqlite(r.error()));
}

bool carries_source(LineageLabel label) {
  return label == LineageLabel::Untrusted || label == LineageLabel::Sensitive;
}

// Keeps the first occurrence of each fingerprint, so 5, 9, 5, 2 becomes 5, 9, 2. The order matters
// to lineage_copied_sources, which uses the index as a position in the text.
std::vector<std::uint64_t> distinct_in_order(const std::vector<std::uint64_t>& fps) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t fp : fps) {
    if (seen.insert(fp).second) out.push_back(fp);
  }
  return out;
}

}  // namespace

std::string_view lineage_label_name(LineageLabel label) { return kLabelNames[static_cast<std::size_t>(label)]; }

std::string LineageError::debug_text() const {
  std::string out = "LineageError(\"";
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\")";
  return out;
}

LineageResult<LineageStore> LineageStore::open(const std::filesystem::path& data_dir) {
  auto db = SqliteDb::open(data_dir / "lineage.db");
  if (!db) return fail(db);
  // One read stores up to tens of thousands of rows in one transaction. A
  // page cache smaller than that spills pages to the file before the
  // commit, with a sync of the journal each time, so it is given room.
  if (auto r = db->exec("PRAGMA cache_size=-32768"); !r) return fail(r);
  // The service stores reads on a thread of its own while the main thread
  // looks values up; in write-ahead mode those look-ups never wait for a
  // store in progress.
  if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return fail(r);
  // Must come before the salt query, which could not be prepared on a new file without the
  // lineage_meta table.
  if (auto r = db->exec(kSchema); !r) return fail(r);

  auto select = db->prepare("SELECT v FROM lineage_meta WHERE k='salt'");
  if (!select) return fail(select);
  auto row = select->step();
  if (!row) return fail(row);

  std::array<std::uint8_t, 32> salt{};
  // The step gives true when a salt row exists and false when the table has none; a failed step
  // has already returned above, so an error is not mistaken for a missing salt.
  if (*row) {
    // Only the salt this folder was made with will do; anything else in
    // its place (another length, a pair that is not hex, a value that is
    // not even text) is damage to report, not a salt to guess at.
    auto text = select->column_text(0);
    std::optional<Bytes> bytes;
    if (text && text->size() == 64) bytes = hex_decode(*text);
    if (!bytes || bytes->size() != salt.size()) {
      return std::unexpected(LineageError{"lineage.db: the stored salt is not 64 hexadecimal digits"});
    }
    std::copy(bytes->begin(), bytes->end(), salt.begin());
  } else {
    const Bytes fresh = random_bytes(salt.size());
    std::copy(fresh.begin(), fresh.end(), salt.begin());
    // A plain INSERT, not a replacing one: k is the primary key, so if a salt row has appeared
    // since the query, this fails and the opening fails with it, leaving the stored salt alone.
    auto insert = db->prepare("INSERT INTO lineage_meta(k,v) VALUES('salt',?1)");
    if (!insert) return fail(insert);
    if (auto r = insert->bind(1, hex_lower(salt)); !r) return fail(r);
    if (auto r = insert->run(); !r) return fail(r);
  }
  select = SqliteStmt();  // finished before the connection moves into the store
  return LineageStore(std::move(*db), salt);
}

std::uint64_t LineageStore::fingerprint_seed() const {
  std::uint64_t seed = 0;
  // Goes from byte 7 down to byte 0, so byte 0 ends up lowest. Salt bytes 00 11 22 33 44 55 66 77
  // give 0x7766554433221100.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | salt_[static_cast<std::size_t>(i)];
  return seed;
}

std::string lineage_value_hash(const std::array<std::uint8_t, 32>& salt, ValueKind kind, std::string_view value) {
  const std::string_view name = value_kind_name(kind);
  Bytes input;
  input.reserve(salt.size() + name.size() + 1 + value.size());
  input.insert(input.end(), salt.begin(), salt.end());
  input.insert(input.end(), name.begin(), name.end());
  // The zero byte marks where the kind's name ends. Without it, a name "ab" with value "c" would
  // hash the same as a name "a" with value "bc". The salt needs no such mark because its length is
  // fixed.
  input.push_back(0);
  input.insert(input.end(), value.begin(), value.end());
  return sha256_hex(input);
}

// Works out all values before it touches the database, then writes value rows first and
// fingerprint rows second. The same text stored twice gives two sets of rows, since duplicates are
// dropped only within one call.
LineageResult<LineageCounts> store_lineage(LineageStore& store, std::string_view text, const LineageOrigin& origin,
                                           std::string_view agent, std::string_view session, std::int64_t ts,
                                           std::optional<std::int64_t> receipt) {
  std::vector<FoundValue> values = extract_values(text);
  // Taken before domains are appended, so the loop below visits only what was found in the text.
  // It goes by index because push_back may move the vector's elements.
  const std::size_t mined = values.size();
  // Domains already among the values, so that each is stored once however
  // many addresses name it.
  std::unordered_set<std::string> domains;
  for (const FoundValue& v : values) {
    if (v.kind == ValueKind::Domain) domains.insert(v.value);
  }
  for (std::size_t i = 0; i < mined; ++i) {
    if (values[i].kind != ValueKind::Url) continue;
    auto url = parse_web_url(values[i].value);
    // A URL that does not parse, or whose host has no registrable domain, still keeps its own row;
    // only the extra domain row is left out.
    if (!url) continue;
    auto domain = registrable_domain(url->host);
    if (!domain) continue;
    if (!domains.insert(*domain).second) continue;
    values.push_back(FoundValue{ValueKind::Domain, std::move(*domain)});
  }

  const std::string_view label = lineage_label_name(origin.label);
  const std::string_view source = carries_source(origin.label) ? std::string_view(origin.source) : "";

  SqliteDb& db = store.db();
  // Every early return from here on leaves tx without a commit, so value rows already inserted do
  // not stay behind when a later step fails.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return fail(tx);

  LineageCounts counts;
  if (!values.empty()) {
    auto insert = db.prepare(
        "INSERT INTO lineage_values(kind,hash,label,source,agent,session,ts,receipt) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    if (!insert) return fail(insert);
    for (const FoundValue& v : values) {
      // SQLite refuses new bindings on a statement that has run until it is reset. A reset keeps
      // the old bindings, which is why all eight are set again for each row, the null receipt
      // included.
      insert->reset();
      const std::string hash = lineage_value_hash(store.salt(), v.kind, v.value);
      SqliteResult<void> r = insert->bind(1, value_kind_name(v.kind));
      // Each step runs only if the one before it succeeded, so r ends up holding the first error
      // and one check after run() is enough.
      if (r) r = insert->bind(2, hash);
      if (r) r = insert->bind(3, label);
      if (r) r = insert->bind(4, source);
      if (r) r = insert->bind(5, agent);
      if (r) r = insert->bind(6, session);
      if (r) r = insert->bind(7, ts);
      if (r) r = receipt ? insert->bind(8, *receipt) : insert->bind_null(8);
      if (r) r = insert->run();
      if (!r) return fail(r);
      ++counts.values;
    }
  }

  if (origin.label == LineageLabel::Sensitive) {
    // An empty table gives 0 + 1 = 1, and a highest number of 4 gives 5. The query is inside the
    // transaction that writes the rows. A text without fingerprints writes none, so its number is
    // handed out again next time.
    auto next_doc = db.prepare("SELECT COALESCE(MAX(doc),0)+1 FROM lineage_fp");
    if (!next_doc) return fail(next_doc);
    auto row = next_doc->step();
    if (!row) return fail(row);
    auto doc = next_doc->column_int64(0);
    if (!doc) return fail(doc);

    const std::vector<std::uint64_t> fps = distinct_in_order(text_fingerprints(text, store.fingerprint_seed()));
    if (!fps.empty()) {
      auto insert = db.prepare("INSERT INTO lineage_fp(fp,source,doc,agent,session,ts) VALUES (?1,?2,?3,?4,?5,?6)");
      if (!insert) return fail(insert);
      for (std::uint64_t fp : fps) {
        insert->reset();
        // SQLite integers are signed 64-bit, so the bits are kept and only their reading changes:
        // 0xFFFFFFFFFFFFFFFF is stored as -1. Look-ups must cast the same way to find it.
        SqliteResult<void> r = insert->bind(1, std::bit_cast<std::int64_t>(fp));
        if (r) r = insert->bind(2, source);
        if (r) r = insert->bind(3, *doc);
        if (r) r = insert->bind(4, agent);
        if (r) r = insert->bind(5, session);
        if (r) r = insert->bind(6, ts);
        if (r) r = insert->run();
        if (!r) return fail(r);
        ++counts.fingerprints;
      }
    }
  }

  if (auto r = tx->commit(); !r) return fail(r);
  return counts;
}

// Order comes from id, the order of insertion, and not from ts, which the caller supplies. An
// unknown hash gives an empty list, not an error.
LineageResult<std::vector<LineageRow>> lineage_rows_for_hash(LineageStore& store, std::string_view hash) {
  auto select = store.db().prepare("SELECT label, source, receipt, ts FROM lineage_values WHERE hash=?1 ORDER BY id");
  if (!select) return fail(select);
  if (auto r = select->bind(1, hash); !r) return fail(r);
  std::vector<LineageRow> rows;
  while (true) {
    auto more = select->step();
    if (!more) return fail(more);
    if (!*more) break;
    LineageRow row;
    auto label = select->column_text(0);
    if (!label) return fail(label);
    auto source = select->column_text(1);
    if (!source) return fail(source);
    if (!select->column_is_null(2)) {
      auto receipt = select->column_int64(2);
      if (!receipt) return fail(receipt);
      row.receipt = *receipt;
    }
    auto ts = select->column_int64(3);
    if (!ts) return fail(ts);
    row.label = std::move(*label);
    row.source = std::move(*source);
    row.ts = *ts;
    rows.push_back(std::move(row));
  }
  return rows;
}

LineageResult<std::vector<LineageRow>> lineage_rows_for_value(LineageStore& store, const FoundValue& value) {
  return lineage_rows_for_hash(store, lineage_value_hash(store.salt(), value.kind, value.value));
}

LineageResult<std::vector<FingerprintMatch>> lineage_fingerprint_matches(LineageStore& store,
                                                                         std::span<const std::uint64_t> fps) {
  std::vector<FingerprintMatch> out;
  // With 900 fingerprints the queries take 400, 400 and 100; with none, no query runs. DISTINCT
  // works within one query only, so a fingerprint repeated across two chunks would be returned
  // twice. Pass distinct ones.
  for (std::size_t begin = 0; begin < fps.size(); begin += kFingerprintQueryChunk) {
    const std::size_t n = std::min(kFingerprintQueryChunk, fps.size() - begin);
    // Only the number of placeholders comes from the input; the
    // fingerprints themselves are bound.
    std::string sql = "SELECT DISTINCT fp, source FROM lineage_fp WHERE fp IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto select = store.db().prepare(sql);
    if (!select) return fail(select);
    for (std::size_t i = 0; i < n; ++i) {
      // SQL parameters count from 1 while the span counts from 0.
      if (auto r = select->bind(static_cast<int>(i + 1), std::bit_cast<std::int64_t>(fps[begin + i])); !r) {
        return fail(r);
      }
    }
    while (true) {
      auto more = select->step();
      if (!more) return fail(more);
      if (!*more) break;
      auto fp = select->column_int64(0);
      if (!fp) return fail(fp);
      auto source = select->column_text(1);
      if (!source) return fail(source);
      out.push_back({std::bit_cast<std::uint64_t>(*fp), std::move(*source)});
    }
  }
  return out;
}

// Fingerprints the text, finds which stored sources share them, and counts distinct shared
// fingerprints per source. Several documents stored under one source name are counted together.
LineageResult<std::vector<std::string>> lineage_copied_sources(LineageStore& store, std::string_view text) {
  if (text.size() < kCopiedTextMinBytes) return std::vector<std::string>{};
  const std::vector<std::uint64_t> fps = distinct_in_order(text_fingerprints(text, store.fingerprint_seed()));
  auto matches = lineage_fingerprint_matches(store, fps);
  if (!matches) return std::unexpected(matches.error());

  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t i = 0; i < fps.size(); ++i) position.emplace(fps[i], i);
  struct Tally {
    std::size_t first = 0;
    std::unordered_set<std::uint64_t> fps;
  };
  std::map<std::string, Tally> by_source;
  for (const FingerprintMatch& m : *matches) {
    const auto where = position.find(m.fp);
    if (where == position.end()) continue;
    const std::size_t at = where->second;
    auto [it, fresh] = by_source.try_emplace(m.source);
    // The fresh test is needed because first starts at 0: without it no real position could ever
    // be smaller, and every source would seem to match at the start of the text.
    if (fresh || at < it->second.first) it->second.first = at;
    it->second.fps.insert(m.fp);
  }
  std::vector<std::pair<std::size_t, std::string>> chosen;
  for (auto& [source, tally] : by_source) {
    if (tally.fps.size() >= kCopiedSourceMinMatches) chosen.emplace_back(tally.first, source);
  }
  // Pairs sort by position and then by name, so sources at 5 and 2 come out as 2, 5, and two that
  // first match at the same fingerprint come out alphabetically.
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::string> out;
  for (auto& [first, source] : chosen) out.push_back(std::move(source));
  return out;
}

}  // namespace korva
