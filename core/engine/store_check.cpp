#include "core/engine/store_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/action/agent_files.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/engine/pass_store.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_check.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {
namespace {

constexpr std::string_view kAsksTables =
    "SELECT name FROM sqlite_schema WHERE type='table' AND name IN ('asks','approvals','answers','q_meta')";
// One constant query per table: table names never come from the data.
constexpr std::string_view kAnyAsk = "SELECT 1 FROM asks LIMIT 1";
constexpr std::string_view kAnyApproval = "SELECT 1 FROM approvals LIMIT 1";
constexpr std::string_view kAnyAnswer = "SELECT 1 FROM answers LIMIT 1";
constexpr std::string_view kAnyNext = "SELECT 1 FROM q_meta WHERE k='next' LIMIT 1";

// What the ledger check looks for on its way, so that the ledger is read
// once: the entries that recorded asks.db moved aside, and the decisions that
// put a question to the person (asked now, or parked for the brief with its
// ask id). Bodies are canonical JSON, so these member texts appear unescaped
// only as the body's own members.
const LedgerSearch kAsksRecovered{
    .kind = "config-change", .all_of = {R"("event":"store-recovered")", R"("file":"asks.db")"}, .any_of = {}};
const LedgerSearch kAsksMade{
    .kind = "decision", .all_of = {}, .any_of = {R"("outcome":{"kind":"ask"})", R"("outcome":{"ask_id":)"}};
// A ledger started afresh by recovery: what other stores recorded before
// belongs to the chain set aside.
const LedgerSearch kLedgerRecovered{
    .kind = "config-change", .all_of = {R"("event":"store-recovered")", R"("file":"log.db")"}, .any_of = {}};

// Whether the ledger records an ask made before its newest entry and after
// the last time asks.db was moved aside.
bool records_asks(const LedgerSummary& summary) {
  if (summary.hits.size() < 2) return false;
  const LedgerSearchHits& recovered = summary.hits[0];
  const LedgerSearchHits& asks = summary.hits[1];
  const std::optional<std::int64_t> before_newest =
      asks.newest && *asks.newest == summary.last_seq ? asks.second_newest : asks.newest;
  return before_newest && *before_newest > recovered.newest.value_or(0);
}

// Other: something that is not a file (a folder in its place) or cannot be
// looked at. That is no damaged store but one the opening cannot reach; the
// opening then fails and says so itself, and recovery leaves it alone.
enum class FileState { Missing, Empty, Present, Other };

FileState file_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Other;
  }
  if (!S_ISREG(st.st_mode)) return FileState::Other;
  return st.st_size == 0 ? FileState::Empty : FileState::Present;
}

std::filesystem::path companion(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path out = file;
  out += std::string(suffix);
  return out;
}

// What asks.db holds, read without creating or changing it.
struct AsksState {
  bool missing = false;       // no file at all
  bool has_records = false;   // asks, approvals, saved answers or an ask number
  std::optional<SqliteError> unreadable;  // the database's failure
};

std::expected<bool, SqliteError> any_row(ReadOnlyDb& db, std::string_view sql) {
  auto row = db.first_text(sql);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

AsksState read_asks_state(const std::filesystem::path& dir) {
  AsksState state;
  const std::filesystem::path path = dir / kAsksDbFile;
  const FileState file = file_state(path);
  if (file != FileState::Present) {
    state.missing = file == FileState::Missing;
    return state;
  }
  // A transaction that a crash interrupted leaves a hot journal, which only
  // a writing connection can roll back; without one the file is only read.
  const bool hot_journal = file_state(companion(path, "-journal")) == FileState::Present;
  auto db = hot_journal ? ReadOnlyDb::open_for_journal_rollback(path) : ReadOnlyDb::open(path);
  if (!db) {
    state.unreadable = db.error();
    return state;
  }
  auto tables = db->all_texts(kAsksTables);
  if (!tables) {
    state.unreadable = tables.error();
    return state;
  }
  const std::vector<std::string>& present = *tables;
  const std::pair<std::string_view, std::string_view> probes[] = {
      {"asks", kAnyAsk}, {"approvals", kAnyApproval}, {"answers", kAnyAnswer}, {"q_meta", kAnyNext}};
  for (const auto& [table, sql] : probes) {
    if (std::find(present.begin(), present.end(), table) == present.end()) continue;
    auto any = any_row(*db, sql);
    if (!any) {
      state.unreadable = any.error();
      return state;
    }
    if (*any) state.has_records = true;
  }
  return state;
}

// The version of the rules on disk, 0 when they do not read. The engine has
// checked them before it gets here; the korva tool only needs to know
// whether the owner ever saved rules past the first version.
std::uint64_t stored_rules_version(const std::filesystem::path& dir) {
  auto doc = read_signed_rules_file(dir);
  if (!doc) return 0;
  auto payload = rule_set_payload_from_str(doc->payload);
  return payload ? payload->version : 0;
}

// The highest ledger entry another store names, and which store.
struct RecordedEntry {
  std::int64_t seq = 0;
  std::string where;
};

// What lineage.db holds, read without creating or changing it: whether it
// holds any read, and the ledger entry the newest read belongs to.
struct LineageState {
  bool has_rows = false;
  std::int64_t max_receipt = 0;
};

LineageState read_lineage_state(const std::filesystem::path& dir) {
  LineageState state;
  const std::filesystem::path path = dir / "lineage.db";
  if (file_state(path) != FileState::Present) return state;
  auto db = ReadOnlyDb::open(path);
  if (!db) return state;
  auto tables = db->all_texts(
      "SELECT name FROM sqlite_schema WHERE type='table' AND name IN ('lineage_values','lineage_fp')");
  if (!tables) return state;
  for (const std::string& table : *tables) {
    auto any = db->first_text(table == "lineage_values" ? "SELECT 1 FROM lineage_values LIMIT 1"
                                                        : "SELECT 1 FROM lineage_fp LIMIT 1");
    if (any && any->has_value()) state.has_rows = true;
    if (table != "lineage_values") continue;
    // Rows are added as entries are made, so the newest row's receipt is
    // the newest entry it names; read from the end, never the whole table.
    auto max = db->first_text(
        "SELECT CAST(receipt AS TEXT) FROM lineage_values WHERE receipt IS NOT NULL ORDER BY id DESC LIMIT 1");
    if (max && max->has_value()) {
      try {
        state.max_receipt = std::stoll(**max);
      } catch (...) {
        // A receipt that is no number proves nothing.
      }
    }
  }
  return state;
}

// The lasting effects recorded, each with the ledger entry it belongs to:
// effects.json and the journal's lines, read as they are (the engine's own
// loading moves damaged files aside, which a check must not do).
struct EffectsState {
  bool any = false;
  std::int64_t max_receipt = 0;
  // Every receipt in the order the records were written (0 for none).
  std::vector<std::int64_t> receipts;
};

void note_effect(EffectsState& state, const Json& record) {
  state.any = true;
  const Json* receipt = record.is_object() ? record.find("receipt") : nullptr;
  // Receipts are never negative, so they read as unsigned.
  if (receipt != nullptr && receipt->type() == Json::Type::Uint && receipt->as_uint() <= INT64_MAX) {
    const auto seq = static_cast<std::int64_t>(receipt->as_uint());
    state.max_receipt = std::max(state.max_receipt, seq);
    state.receipts.push_back(seq);
  }
}

// Whether the effects that name entries past the ledger's end were the last
// ones written: a crash loses only the newest entries, so effects written
// after those of later entries cannot be explained by one.
bool effects_past_end_are_newest(const EffectsState& state, std::int64_t ledger_end) {
  bool past = false;
  for (const std::int64_t seq : state.receipts) {
    if (seq == 0) continue;
    if (seq > ledger_end) {
      past = true;
    } else if (past) {
      return false;
    }
  }
  return true;
}

// The same for lineage.db: every read naming an entry past the ledger's end
// was stored after every read naming an entry within it.
bool lineage_past_end_is_newest(const std::filesystem::path& dir, std::int64_t ledger_end) {
  auto db = ReadOnlyDb::open(dir / "lineage.db");
  if (!db) return false;
  const std::string end = std::to_string(ledger_end);
  auto newest = db->first_text(
      "SELECT CASE WHEN (SELECT min(id) FROM lineage_values WHERE receipt > CAST(?1 AS INTEGER)) > "
      "COALESCE((SELECT max(id) FROM lineage_values WHERE receipt <= CAST(?1 AS INTEGER)), 0) "
      "THEN 'yes' ELSE 'no' END",
      std::string_view(end));
  return newest && newest->has_value() && **newest == "yes";
}

EffectsState read_effects_state(const std::filesystem::path& dir) {
  EffectsState state;
  if (auto text = read_private_file(dir / kEffectsFile)) {
    if (auto list = parse_json(*text); list && list->is_array()) {
      for (const Json& record : list->as_array()) note_effect(state, record);
    }
  }
  if (auto text = read_private_file(dir / kEffectsJournalFile)) {
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = std::min(text->find('\n', start), text->size());
      if (auto line = parse_json(std::string_view(*text).substr(start, end - start)); line && line->is_object()) {
        note_effect(state, *line);
      }
      start = end + 1;
    }
  }
  return state;
}

bool file_has_bytes(const std::filesystem::path& path) { return file_state(path) == FileState::Present; }

// Any file in the folder of proof records: each was closed from ledger
// entries.
bool holds_proof_records(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir / "proof", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// What in the data folder shows that it has been in use, so that a ledger
// without entries cannot be a fresh one, and the newest ledger entry the
// other stores name, so that a ledger that ends before it is seen as cut.
struct UseEvidence {
  std::vector<std::string> signs;
  std::optional<RecordedEntry> newest;
  LineageState lineage;
  EffectsState effects;
};

UseEvidence evidence_of_use(const std::filesystem::path& dir, const AsksState& asks) {
  UseEvidence evidence;
  std::vector<std::string>& signs = evidence.signs;
  if (const std::uint64_t version = stored_rules_version(dir); version > 1) {
    signs.push_back("the rules are at version " + std::to_string(version));
  }
  if (asks.has_records) signs.emplace_back("asks.db holds asks or approvals");
  if (asks.unreadable) signs.emplace_back("asks.db is there but cannot be read");
  if (file_state(dir / kPassStoreFile) != FileState::Missing) signs.emplace_back("pass-store.json is there");
  const LineageState lineage = read_lineage_state(dir);
  if (lineage.has_rows) signs.emplace_back("lineage.db holds what agents read");
  if (file_has_bytes(dir / kAgentFilesName)) signs.emplace_back("agent-files.jsonl records files agents wrote");
  const EffectsState effects = read_effects_state(dir);
  if (effects.any) signs.emplace_back("effects.json records lasting effects");
  if (holds_proof_records(dir)) signs.emplace_back("the proof folder holds records");
  if (lineage.max_receipt > 0) evidence.newest = RecordedEntry{lineage.max_receipt, "lineage.db"};
  if (effects.max_receipt > 0 && (!evidence.newest || effects.max_receipt > evidence.newest->seq)) {
    evidence.newest = RecordedEntry{effects.max_receipt, "effects.json"};
  }
  evidence.lineage = lineage;
  evidence.effects = std::move(effects);
  return evidence;
}

// The crash window: every store that names entries past the ledger's end
// does so by no more than kMaxEntriesNotDurable, and those are the newest
// it recorded. None when something else is wrong.
std::optional<CrashWindow> crash_window(const std::filesystem::path& dir, const UseEvidence& evidence,
                                        std::int64_t ledger_end) {
  if (!evidence.newest || evidence.newest->seq <= ledger_end) return std::nullopt;
  if (static_cast<std::uint64_t>(evidence.newest->seq - ledger_end) > kMaxEntriesNotDurable) return std::nullopt;
  CrashWindow window{ledger_end, evidence.newest->seq, {}};
  if (evidence.lineage.max_receipt > ledger_end) {
    if (!lineage_past_end_is_newest(dir, ledger_end)) return std::nullopt;
    window.stores.emplace_back("lineage.db");
  }
  if (evidence.effects.max_receipt > ledger_end) {
    if (!effects_past_end_are_newest(evidence.effects, ledger_end)) return std::nullopt;
    window.stores.emplace_back("effects.json");
  }
  return window;
}

// Whether asks.db holds no more asks and approvals than the first entries
// of a ledger could have made.
bool asks_within_first_entries(const std::filesystem::path& dir) {
  auto db = ReadOnlyDb::open(dir / kAsksDbFile);
  if (!db) return false;
  for (std::string_view sql : {std::string_view("SELECT CAST(count(*) AS TEXT) FROM asks"),
                               std::string_view("SELECT CAST(count(*) AS TEXT) FROM approvals")}) {
    auto count = db->first_text(sql);
    if (!count) return false;
    if (!count->has_value()) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars((*count)->data(), (*count)->data() + (*count)->size(), n);
    if (ec != std::errc() || n > kMaxEntriesNotDurable) return false;
  }
  return true;
}

// A ledger with no entries and no head row beside stores that the service
// writes while it judges calls: the crash came before the first group
// commit, and the stores name none but its entries. Anything that only the
// person's own changes leave behind (rules saved again, passes, proofs) is
// written after its entry is durable and still shows the ledger lost what
// it held.
bool first_entries_lost(const std::filesystem::path& dir, const AsksState& asks, const UseEvidence& evidence,
                        StoreCheck& check) {
  const std::size_t explained = (asks.has_records ? 1 : 0) + (evidence.lineage.has_rows ? 1 : 0) +
                                (file_has_bytes(dir / kAgentFilesName) ? 1 : 0) + (evidence.effects.any ? 1 : 0);
  if (explained != evidence.signs.size()) return false;
  if (asks.has_records && !asks_within_first_entries(dir)) return false;
  if (!evidence.newest) {
    check.crash = CrashWindow{0, 0, {}};
    return true;
  }
  check.crash = crash_window(dir, evidence, 0);
  return check.crash.has_value();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

StoreFault log_fault(std::string fault) { return StoreFault{std::string(kLogDbFileName), std::move(fault)}; }
StoreFault asks_fault(std::string fault) { return StoreFault{std::string(kAsksDbFile), std::move(fault)}; }

std::optional<StoreFault> check_stores(const std::filesystem::path& dir, StoreCheck& check);

}  // namespace

std::optional<StoreFault> check_engine_stores(const std::filesystem::path& dir) {
  return check_engine_stores_counted(dir).fault;
}

StoreCheck check_engine_stores_counted(const std::filesystem::path& dir) {
  StoreCheck check;
  check.fault = check_stores(dir, check);
  if (check.fault) check.crash.reset();
  return check;
}

namespace {

std::optional<StoreFault> check_stores(const std::filesystem::path& dir, StoreCheck& check) {
  std::uint64_t& asks_recorded = check.asks_recorded;
  const std::filesystem::path log_path = dir / kLogDbFileName;
  if (file_state(log_path) == FileState::Other || file_state(dir / kAsksDbFile) == FileState::Other) {
    return std::nullopt;
  }
  const AsksState asks = read_asks_state(dir);
  const bool asks_empty_file = file_state(dir / kAsksDbFile) == FileState::Empty;
  bool ledger_records_asks = false;
  bool ledger_ever_asked = false;
  bool ledger_has_entries = false;

  const FileState log_state = file_state(log_path);
  if (log_state == FileState::Missing || log_state == FileState::Empty) {
    const std::string what = log_state == FileState::Missing ? "it is missing" : "it is empty";
    // Never opened: SQLite would delete a WAL that has no database beside
    // it, and with it the newest entries.
    if (file_state(companion(log_path, "-wal")) == FileState::Present) {
      return log_fault(what + ", but log.db-wal, which holds its newest entries, is still there");
    }
    if (auto evidence = evidence_of_use(dir, asks); !evidence.signs.empty()) {
      return log_fault(what + ", although the data folder shows it was in use (" + joined(evidence.signs) + ")");
    }
  } else {
    // A file that cannot be reached just now (locked, no permission) is
    // not damaged: the opening itself then fails and says why, and nothing
    // is ever set aside for it.
    auto db = ReadOnlyDb::open(log_path);
    if (!db) {
      if (is_access_failure(db.error().code)) return std::nullopt;
      return log_fault("it cannot be read: " + db.error().message);
    }
    // The asks made are counted whatever asks.db holds: ask numbers
    // continue past every ask the ledger records.
    const LedgerSearch searches[] = {kAsksRecovered, kAsksMade, kLedgerRecovered};
    auto summary = check_whole_ledger(*db, searches);
    if (!summary) {
      if (summary.error().access) return std::nullopt;
      return log_fault(std::move(summary.error().text));
    }
    const UseEvidence evidence = evidence_of_use(dir, asks);
    if (summary->empty) {
      if (!evidence.signs.empty() && !first_entries_lost(dir, asks, evidence, check)) {
        return log_fault("it holds no entries, although the data folder shows it was in use (" +
                         joined(evidence.signs) + ")");
      }
    } else {
      ledger_has_entries = true;
      ledger_records_asks = records_asks(*summary);
      const LedgerSearchHits& made = summary->hits[1];
      const LedgerSearchHits& recovered = summary->hits[0];
      ledger_ever_asked = made.newest && *made.newest > recovered.newest.value_or(0);
      asks_recorded = made.count;
      // What other stores name belongs to the chain a recovery set aside,
      // not to this one.
      const bool restarted = summary->hits[2].newest.has_value();
      if (!restarted && evidence.newest && evidence.newest->seq > summary->last_seq) {
        check.crash = crash_window(dir, evidence, summary->last_seq);
      }
      if (!restarted && evidence.newest && evidence.newest->seq > summary->last_seq && !check.crash) {
        return log_fault("it ends at entry " + std::to_string(summary->last_seq) + ", although " +
                         evidence.newest->where + " records entry " + std::to_string(evidence.newest->seq));
      }
    }
  }

  if (asks.unreadable) {
    if (is_access_failure(asks.unreadable->code)) return std::nullopt;
    return asks_fault("it cannot be read: " + asks.unreadable->message);
  }
  // Opening the store writes its tables at once, so a file of no bytes
  // beside a ledger that was written to is one that lost what it held.
  if (asks_empty_file && ledger_has_entries) {
    return asks_fault(ledger_ever_asked || ledger_records_asks ? "it is empty, but the ledger records asks made before"
                                                               : "it is empty, although the ledger holds entries");
  }
  // A crash may fall between recording an ask and storing it, but never
  // removes the file: a missing store is judged on every ask recorded.
  if ((asks.missing && ledger_ever_asked) || (ledger_records_asks && !asks.has_records)) {
    return asks_fault(std::string(asks.missing ? "it is missing" : "it is empty") +
                      ", but the ledger records asks made before");
  }
  return std::nullopt;
}

}  // namespace
}  // namespace korva
