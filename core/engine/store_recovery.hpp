#pragma once
// The person's way out of a damaged ledger or asks store: move the damaged
// file aside, kept under a dated name and never deleted, and record the move
// in the ledger. Only the person starts it (korva recover); the service
// never does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/store_check.hpp"

namespace korva {

struct MovedFile {
  std::string from;  // file name in the data folder, such as "log.db-wal"
  std::string to;    // the name it was given, such as "log.db.damaged-20261214-001800-wal"

  friend bool operator==(const MovedFile&, const MovedFile&) = default;
};

// One damaged store set aside.
struct StoreRecovery {
  StoreFault fault;
  std::vector<MovedFile> moved;  // empty when the file was already gone
  // The ledger entry that records the move: for log.db the first entry of
  // the new chain.
  std::int64_t entry_seq = 0;

  friend bool operator==(const StoreRecovery&, const StoreRecovery&) = default;
};

// The name a damaged file is moved to: the file's name, ".damaged-", the
// UTC time as YYYYMMDD-HHMMSS, and "-2", "-3" ... when that name is taken.
std::string damaged_file_name(std::string_view file, std::int64_t now, int attempt);

// Checks the stores as the engine does (check_engine_stores) and sets aside
// each damaged one, log.db first, until both check out:
// - log.db with its -wal and -shm companions is moved aside, and a new
//   ledger is started whose first entry, a "config-change" of event
//   "store-recovered", names the fault and every file moved;
// - asks.db with its journal is moved aside (the engine starts an empty
//   one), and the same entry is appended to the ledger, which from then on
//   no longer expects the asks recorded before it.
// Gives what was done (nothing when both stores check out), or why a step
// failed; a file is only ever renamed, never removed or overwritten.
std::expected<std::vector<StoreRecovery>, std::string> recover_damaged_stores(const std::filesystem::path& data_dir,
                                                                               std::int64_t now);

}  // namespace korva
