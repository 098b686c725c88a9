#include "core/engine/engine.hpp"

#include <system_error>
#include <utility>

#include "core/engine/crash_reconcile.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {

void EngineDeleter::operator()(Engine* engine) const noexcept { delete engine; }

std::string EngineOpenError::text() const {
  switch (kind_) {
    case Kind::RulesNotVerified: return "rules not verified: " + detail_;
    case Kind::Io: return "io: " + detail_;
    case Kind::Damaged: return "damaged: " + file_ + ": " + detail_;
  }
  return "io: " + detail_;
}

namespace {

// The file's whole text, or the system's reason it cannot be had. Bytes that
// are not UTF-8 do not make a text, as for any reader of the rules.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_private_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace

// Steps 1 to 5 of the opening: the rules in force, or why they are refused.
std::expected<RuleSet, EngineOpenError> checked_rules(const std::filesystem::path& dir) {
  auto owner_pub = read_text(dir / kOwnerPubFile);
  if (!owner_pub) return std::unexpected(EngineOpenError::rules_not_verified("owner key: " + owner_pub.error()));
  auto rules_text = read_text(dir / kRulesSignedFile);
  if (!rules_text) return std::unexpected(EngineOpenError::rules_not_verified("rules: " + rules_text.error()));
  auto doc = signed_doc_from_str(*rules_text);
  if (!doc) return std::unexpected(EngineOpenError::rules_not_verified(doc.error().text()));
  // A valid signature alone proves nothing: anyone can sign rules with a key
  // of their own. Only the key the owner published counts.
  if (trim_white_space(doc->pubkey) != trim_white_space(*owner_pub)) {
    return std::unexpected(EngineOpenError::rules_not_verified("signed by another key"));
  }
  auto payload = check_signed_rules(*doc);
  if (!payload) return std::unexpected(EngineOpenError::rules_not_verified(payload.error().text()));
  return std::move(payload->rules);
}

namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::expected<Engine, EngineOpenError> engine_open(const std::filesystem::path& dir) {
  auto rules = checked_rules(dir);
  if (!rules) return std::unexpected(std::move(rules.error()));

  // The stop button outlives restarts through this file; what it holds does
  // not matter.
  if (path_exists(dir / kKilledFlagFile)) rules->settings.kill_switch = true;

  // Before either store is opened for writing: opening creates tables and
  // a WAL, which would make a new chain of an emptied ledger or write into a
  // damaged file.
  StoreCheck checked = check_engine_stores_counted(dir);
  if (checked.fault) return std::unexpected(EngineOpenError::damaged(std::move(*checked.fault)));

  auto asks_db = SqliteDb::open(dir / kAsksDbFile);
  if (!asks_db) return std::unexpected(EngineOpenError::io(AsksError::db(std::move(asks_db.error())).text()));
  if (auto ok = asks_db->set_busy_timeout(kEngineBusyTimeoutMs); !ok) {
    return std::unexpected(EngineOpenError::io(AsksError::db(std::move(ok.error())).text()));
  }
  auto asks = open_asks_store(std::move(*asks_db));
  if (!asks) return std::unexpected(EngineOpenError::io(asks.error().text()));
  // Every ask the ledger records took a number: new ones come after them
  // all, also when asks.db was set aside and started empty.
  if (checked.asks_recorded < static_cast<std::uint64_t>(INT64_MAX)) {
    asks->next_ask_number =
        std::max<std::int64_t>(asks->next_ask_number, static_cast<std::int64_t>(checked.asks_recorded) + 1);
  }

  auto log = open_log_db(dir / kLogDbFileName);
  if (!log) return std::unexpected(EngineOpenError::io(log.error().text()));
  if (auto ok = log->set_busy_timeout(kEngineBusyTimeoutMs); !ok) {
    return std::unexpected(EngineOpenError::io(log_sql_err(ok.error()).text()));
  }

  auto lineage = LineageStore::open(dir);
  if (!lineage) return std::unexpected(EngineOpenError::io(lineage.error().debug_text()));
  if (auto ok = lineage->db().set_busy_timeout(kEngineBusyTimeoutMs); !ok) {
    return std::unexpected(EngineOpenError::io(LineageError{ok.error().message}.debug_text()));
  }

  // From here on nothing fails the opening: each store falls back to an
  // empty state of its own.
  Engine engine{
      .rules = std::move(*rules),
      .asks = std::move(*asks),
      .log = std::move(*log),
      .lineage = std::move(*lineage),
  };
  engine.data_dir = dir;
  engine.effects = load_effects(engine.data_dir);
  // A crash before the newest entries were durable: what the other stores
  // recorded of them goes, before anything is numbered past the ledger.
  if (checked.crash) reconcile_after_crash(engine, *checked.crash);

  // The pass store trusts only documents the owner's key signed; without a
  // key no document counts.
  {
    std::optional<OwnerKey> key = load_owner_key(dir);
    engine.passes = load_pass_store(engine.data_dir, key ? key->public_key_hex() : std::string());
  }
  engine.owner_key = load_owner_key(dir);

  // While the engine is open nothing but its own store writes ledger.db:
  // the service is the file's one writer while it runs, and an engine
  // opened again (a reload) has a new store that reads the file afresh.
  if (auto spend = open_spend_ledger(dir / kLedgerDbFile, SpendWriters::ThisStoreOnly)) {
    engine.spend.emplace(std::move(*spend));
    // The store keeps the sums of the windows it was asked about; asking
    // for today's and this week's now has them read from ledger.db once,
    // before the first decision. A failure here is met again, and handled,
    // by the decision that needs them.
    const std::int64_t now = unix_now();
    (void)spend_totals(*engine.spend, now, utc_offset_secs(now));
  }

  engine.agent_files = load_agent_files(engine.data_dir);

  // Needs the owner key and the asks loaded: it checks the signed files
  // against the owner and prunes what the asks store no longer backs.
  load_second_key(engine);

  // Only the ledger's "pass" entries are read, one at a time, so opening
  // costs the same however long the ledger has grown.
  pass_store_reconcile(engine.passes, engine.log);
  return engine;
}

std::expected<EngineHandle, EngineOpenError> engine_open_handle(const std::filesystem::path& data_dir) {
  auto engine = engine_open(data_dir);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return EngineHandle(new Engine(std::move(*engine)));
}

void append_engine_log(Engine& engine, std::string_view kind, const Json& body, std::int64_t ts) {
  append_log_entry_or_log(engine.log, engine.data_dir.value_or(std::filesystem::path()), kind, body, ts);
}

}  // namespace korva
