#pragma once
// Retention of the broker's saved copies: a prune step that drops copies
// older than the keep period at most once a day and records what it did in
// retention.json, and the status the history route reports. Ledger entries
// are never touched by retention.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/broker/copies/copy_store.hpp"
#include "core/foundation/json.hpp"

namespace korva {

inline constexpr std::string_view kRetentionFile = "retention.json";
inline constexpr std::int64_t kKeepDays = 365;
inline constexpr std::int64_t kKeepSecs = kKeepDays * 86'400;
// The least time between two prune steps.
inline constexpr std::int64_t kPruneGapSecs = 86'400;

// What retention.json says of the last prune step.
struct RetentionState {
  std::int64_t last_removed = 0;
  std::int64_t last_ts = 0;

  friend bool operator==(const RetentionState&, const RetentionState&) = default;
};

std::filesystem::path retention_json_path(const std::filesystem::path& data_dir);

// The state in a retention.json text: present only for a JSON object whose
// `last_ts` is a signed 64-bit integer; `last_removed` is 0 unless it is
// one too. A member given twice cannot be read with certainty, so it counts
// as not there.
std::optional<RetentionState> retention_state_from_text(std::string_view text);

// The state of the data folder's retention.json; none when the file is
// missing, unreadable or says no state.
std::optional<RetentionState> load_retention_state(const std::filesystem::path& data_dir);

// {"last_removed":…,"last_ts":…}, compact, in that order.
std::string retention_state_text(const RetentionState& state);

// The body of GET /v1/history over `copies` at `now`:
// {"copies","export","keep_days","last_prune_ts","last_removed",
//  "next_prune_ts","next_removes_some","records_pruned"}.
Json retention_status_json(const std::filesystem::path& data_dir, std::span<const SignedDoc> copies,
                           std::int64_t now);

// What one prune step did.
struct PruneOutcome {
  // False when the last step was less than a day before `now`.
  bool ran = false;
  // The copies dropped, as recorded in retention.json: 0 when the store
  // could not be saved.
  std::int64_t removed = 0;
};

// The daily prune over the broker's store, under its lock for the whole
// step: unless the last step was under a day ago, drops every copy that
// copy_is_kept refuses at now minus the keep period, saves the store when
// any went, and writes retention.json. A failed save counts as nothing
// removed (the dropped copies stay out of memory and leave the file at the
// next whole write); a failed retention.json write is left for the next
// offer to repeat. Writes no ledger entry and no log line.
PruneOutcome prune_saved_copies(CopyStore& store, const std::filesystem::path& data_dir, std::int64_t now);

}  // namespace korva
