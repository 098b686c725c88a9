#pragma once
// Reading a time range of the ledger one entry at a time.

#include <cstdint>
#include <functional>

#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// The entries with from <= ts < to, as read_log_entries_between gives them,
// handed to `visit` one at a time in seq order instead of being gathered:
// summarising a busy month no longer holds the whole month in memory. The
// same failures; on one, part of the entries may have been visited already.
LogResult<void> for_each_log_entry_between(SqliteDb& db, std::int64_t from, std::int64_t to,
                                           const std::function<void(const LogEntry&)>& visit);

}  // namespace korva
