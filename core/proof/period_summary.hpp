#pragma once
// What the ledger holds for one period, as every proof record carries it:
// the counts of a day, week or month, and the parts only month records add
// (who decided, agent coverage, whether the month's chain holds).
//
// The summary goes into a signed record, so each count and the rule that
// makes it are fixed; a record counted by another rule no longer reads the
// same. Everything here reads the ledger and the registry; nothing writes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// How many registered agents are covered, and how many are only watched.
struct AgentCounts {
  std::uint64_t covered = 0;
  std::uint64_t watching = 0;

  friend bool operator==(const AgentCounts&, const AgentCounts&) = default;
};

// The newest entry (the greatest seq) with ts < to, which may lie before the
// period: seq 0 and an empty hash when the ledger has none.
struct LogHead {
  std::int64_t seq = 0;
  std::string hash;

  friend bool operator==(const LogHead&, const LogHead&) = default;
};
LogResult<LogHead> log_head_before(SqliteDb& db, std::int64_t to);

// The summary of the entries with from <= ts < to: `log`, `totals`,
// `answers`, `money_actions`, `assistants`, `stopped_by`, `passes` and
// `stops`. A summary goes into a record that is written once and never
// replaced, so a ledger that cannot be read gives the error, never a summary
// of "nothing happened".
LogResult<Json> day_summary(SqliteDb& db, std::int64_t from, std::int64_t to);
// The same summary over the entries of from <= ts < to already read with
// read_log_entries_between, so that closing a month reads the month once
// for its summary and its month parts; only the head is read here.
LogResult<Json> day_summary(SqliteDb& db, std::span<const LogEntry> entries, std::int64_t to);
// The same over entries and a head both already known, so that a run over
// consecutive periods carries each period's head on to the next.
Json day_summary(std::span<const LogEntry> entries, const LogHead& head);

// The members only month records carry, as one object {`agents`, `chain`,
// `deciders`}, over the month's entries in seq order.
Json month_parts(std::span<const LogEntry> entries, const AgentCounts& counts);
// The same over the entries with from <= ts < to; a failed read is an error.
LogResult<Json> month_parts(SqliteDb& db, std::int64_t from, std::int64_t to, const AgentCounts& counts);

// The summary and the month parts built entry by entry, so that a period is
// summarised while its entries are read (for_each_log_entry_between) instead
// of being held in memory first. Entries are added in seq order; each body is
// read once for both. summary() and month_parts() give what day_summary and
// month_parts give over the same entries.
class PeriodTally {
 public:
  // Without the month parts, only the summary is counted; without the
  // summary (for month_parts alone), only the month parts.
  explicit PeriodTally(bool with_month_parts, bool with_summary = true);
  ~PeriodTally();
  PeriodTally(PeriodTally&&) noexcept;
  PeriodTally& operator=(PeriodTally&&) noexcept;

  void add(const LogEntry& entry);
  // The last entry added as a head; none before the first.
  std::optional<LogHead> last() const;
  Json summary(const LogHead& head) const;
  Json month_parts(const AgentCounts& counts) const;

 private:
  struct Counts;
  bool with_month_parts_;
  bool with_summary_;
  std::uint64_t entries_ = 0;
  std::int64_t first_seq_ = 0;
  LogHead last_;
  std::unique_ptr<Counts> counts_;
};

// covered = the distinct registered ids; watching = the registered agents
// beyond those, never below 0. A missing or broken registry counts 0 and 0.
AgentCounts agent_coverage_counts(const std::filesystem::path& data_dir);

}  // namespace korva
