#pragma once
// The checks of log.db and asks.db that come before the engine opens them
// for writing. A ledger that is damaged, or gone while the data folder shows
// it was in use, is the person's record and the ground of every proof: the
// engine neither replaces it nor extends it, and refuses to open until the
// person moves it aside (korva recover). An asks store that is gone while the
// ledger records asks is held to the same rule.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

// A store the engine will not open, and what is wrong with it.
struct StoreFault {
  std::string file;   // "log.db" or "asks.db"
  std::string fault;  // what is wrong, in words: "entry 7 does not link to the entry before it"

  friend bool operator==(const StoreFault&, const StoreFault&) = default;
};

// The config-change entry that records a store moved aside by recovery:
// {"event":"store-recovered","file":...,"fault":...,"moved":[{"from":...,"to":...}]}.
inline constexpr std::string_view kStoreRecoveredEvent = "store-recovered";

// Checks both stores of the data folder, reading only; none when the engine
// may open them. In this order:
// - log.db missing or of zero bytes: a fault when log.db-wal still holds
//   entries, or when the folder shows it was in use (rules past their first
//   version, records in asks.db, pass-store.json); otherwise a fresh start.
// - log.db present: opened read-only and checked whole (check_whole_ledger);
//   a ledger without entries is judged like a missing one.
// - asks.db: a fault when it cannot be read, or when it is missing or holds
//   nothing while the ledger records asks made since asks.db was last
//   recovered (the newest entry aside: a crash may fall between recording an
//   ask and storing it).
//   A store of no bytes beside a ledger with entries is a fault too:
//   opening the store writes its tables at once.
// A ledger with entries is also a fault when it ends before an entry that
// lineage.db or the lasting effects name (unless it was started afresh by
// recovery), except within the crash window below; with none, any of these
// shows the folder was in use: asks or
// approvals, pass-store.json, reads in lineage.db, agent-files.jsonl,
// lasting effects, proof records, rules past their first version.
std::optional<StoreFault> check_engine_stores(const std::filesystem::path& data_dir);

// The same check, with the number of asks the ledger records (decisions
// that put a question to the person): the engine numbers new asks past it,
// so an id is never given twice even when asks.db was set aside.
//
// A crash can come between another store naming a ledger entry and the
// group commit that makes the entry durable: the ledger then ends a little
// before what that store names. When no store names an entry more than
// kMaxEntriesNotDurable past the ledger's last one, and the entries past it
// are the newest that store recorded, that is such a crash and no fault:
// `crash` then says what the opening must drop (reconcile_after_crash).
struct CrashWindow {
  std::int64_t ledger_end = 0;            // the ledger's last entry, durable
  std::int64_t named_up_to = 0;           // the newest entry another store names
  std::vector<std::string> stores;        // the stores that name entries past ledger_end

  friend bool operator==(const CrashWindow&, const CrashWindow&) = default;
};

struct StoreCheck {
  std::optional<StoreFault> fault;
  std::uint64_t asks_recorded = 0;
  std::optional<CrashWindow> crash;
};
StoreCheck check_engine_stores_counted(const std::filesystem::path& data_dir);

}  // namespace korva
