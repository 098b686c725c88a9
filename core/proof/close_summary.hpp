#pragma once
// What a proof record says about its period beside its header: the period
// summary every record carries, the parts only month records carry, and the
// agent counts those take from the caller.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"

namespace korva {

// How many registered agents are covered and how many are only watched.
struct ProofAgentCounts {
  std::uint64_t covered = 0;
  std::uint64_t watching = 0;
};

// covered = the covered agent ids, watching = the registered agents beyond
// them, never below 0.
ProofAgentCounts proof_agent_counts(const std::filesystem::path& data_dir);

// The summary of the entries with from <= ts < to: `log`, `totals`,
// `answers`, `money_actions`, `assistants`, `stopped_by`, `passes` and
// `stops`. A ledger that cannot be read is an error, never an empty period.
LogResult<Json> period_summary(SqliteDb& log, std::int64_t from, std::int64_t to);

// The members only month records carry, over the month's entries:
// `deciders`, `agents` and `chain`.
Json month_record_parts(std::span<const LogEntry> entries, const ProofAgentCounts& counts);

// The proof files of one kind in the folder, by label; nothing for a folder
// that cannot be read.
std::vector<std::string> stored_proof_labels(const std::filesystem::path& folder, std::string_view kind);

}  // namespace korva
