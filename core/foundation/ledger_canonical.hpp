#pragma once
// Appending an entry whose body is already written as its canonical text.

#include <cstdint>
#include <string_view>

#include "core/foundation/canonical_object.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// append_log_entry for a body laid out with CanonicalObject: the text is
// stored and hashed as it is, not written again from a value.
LogResult<LogEntry> append_canonical_log_entry(SqliteDb& db, std::string_view kind, CanonicalJsonText body,
                                               std::int64_t ts);

}  // namespace korva
