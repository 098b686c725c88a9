#include "core/broker/copies/retention.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

using Wide = __int128;

// Sums and differences of stamps read from files are taken in a wider type
// and clamped, so a hostile or damaged stamp near the ends of the range
// cannot wrap around into a small one.
std::int64_t clamped(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

bool held_back(const std::optional<RetentionState>& state, std::int64_t now) {
  if (!state) return false;
  // A stamp in the future does not hold the step back: a clock set back, or
  // a file written to stop retention, must not keep old copies for ever.
  const Wide since = static_cast<Wide>(now) - state->last_ts;
  return since >= 0 && since < kPruneGapSecs;
}

}  // namespace

std::filesystem::path retention_json_path(const std::filesystem::path& data_dir) {
  return data_dir / kRetentionFile;
}

std::optional<RetentionState> retention_state_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const std::optional<std::int64_t> last_ts = single_int_member(*value, "last_ts");
  if (!last_ts) return std::nullopt;
  return RetentionState{single_int_member(*value, "last_removed").value_or(0), *last_ts};
}

std::optional<RetentionState> load_retention_state(const std::filesystem::path& data_dir) {
  auto text = read_private_file(retention_json_path(data_dir));
  if (!text) return std::nullopt;
  return retention_state_from_text(*text);
}

std::string retention_state_text(const RetentionState& state) {
  Json out = Json::object();
  out.set("last_removed", state.last_removed);
  out.set("last_ts", state.last_ts);
  return json_compact(out);
}

Json retention_status_json(const std::filesystem::path& data_dir, std::span<const SignedDoc> copies,
                           std::int64_t now) {
  const std::optional<RetentionState> state = load_retention_state(data_dir);
  const std::int64_t next =
      state ? std::max(clamped(static_cast<Wide>(state->last_ts) + kPruneGapSecs), now) : now;

  std::optional<std::int64_t> oldest;
  for (const SignedDoc& doc : copies) {
    const std::optional<std::int64_t> ts = payload_ts(doc.payload);
    if (ts && (!oldest || *ts < *oldest)) oldest = ts;
  }
  const bool removes_some = oldest && static_cast<Wide>(*oldest) < static_cast<Wide>(next) - kKeepSecs;

  Json status = Json::object();
  status.set("copies", static_cast<std::uint64_t>(copies.size()));
  status.set("export", true);
  status.set("keep_days", kKeepDays);
  status.set("last_prune_ts", state ? Json(state->last_ts) : Json(nullptr));
  status.set("last_removed", state ? Json(state->last_removed) : Json(nullptr));
  status.set("next_prune_ts", next);
  status.set("next_removes_some", removes_some);
  status.set("records_pruned", false);
  return status;
}

PruneOutcome prune_saved_copies(CopyStore& store, const std::filesystem::path& data_dir, std::int64_t now) {
  const std::lock_guard<std::mutex> lock(store.mutex);
  if (held_back(load_retention_state(data_dir), now)) return {};

  const std::int64_t cutoff = clamped(static_cast<Wide>(now) - kKeepSecs);
  const auto first_gone = std::stable_partition(store.docs.begin(), store.docs.end(), [&](const SignedDoc& doc) {
    return copy_is_kept(cutoff, doc.payload);
  });
  std::int64_t removed = std::distance(first_gone, store.docs.end());
  store.docs.erase(first_gone, store.docs.end());

  // The file still holds the dropped copies when the save fails, so the
  // record must not claim they are gone.
  if (removed > 0 && !save_copy_store(store)) removed = 0;

  (void)write_file_atomic(retention_json_path(data_dir), retention_state_text({removed, now}));
  return PruneOutcome{true, removed};
}

}  // namespace korva
