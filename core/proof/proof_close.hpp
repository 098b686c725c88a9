#pragma once
// Closing proofs: one signed record per local day, ISO week and calendar
// month that is over, each linked to the record before it of its kind by the
// SHA-256 of that record's payload, written once into the proof folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/period_summary.hpp"

namespace korva {

// One record that a run found stored or stored itself.
struct ClosedRecord {
  std::string label;
  std::string sha256;  // the record hash: SHA-256 of the payload, lower-case hex
  std::string kind;    // the full kind text

  friend bool operator==(const ClosedRecord&, const ClosedRecord&) = default;
};

// Builds, signs and writes every missing record of the periods that are over
// at `now` (the local day of the minute before now and everything after it
// are still open), within the last 62 days, 10 weeks and 12 months and not
// before the ledger's first entry or `started_at`, whichever is earlier. A
// stored record that checks is never built again; its hash is carried on to
// the next record of its kind. A period with no entries that ended before
// `started_at` (and, for weeks and months, with no day record) is skipped:
// the service was not running then.
//
// A period whose ledger read fails, or whose record cannot be written, ends
// the run for its kind: nothing is signed over a ledger that could not be
// read, and no later record links over one that is missing. Weeks and months
// holding such a day wait for the same reason. The next run tries again.
//
// Gives the records written by this run (not those already stored), days first,
// then weeks, then months, each in time order. The run itself never fails.
std::vector<ClosedRecord> close_proofs(SqliteDb& log, const OwnerKey& key, const std::filesystem::path& folder,
                                       std::int64_t now, std::int64_t started_at, const AgentCounts& counts);

}  // namespace korva
