/*
 * Trims the effects list and the lineage rows to the ledger's real end, using the same test for
 * both: a receipt greater than the end goes. The result of each step is added to one text, logged
 * last, and a failed step is noted there without stopping the next.
 */
#include "core/engine/crash_reconcile.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/engine/engine.hpp"
#include "core/foundation/log_file.hpp"

namespace korva {
namespace {

// The reads that name entries past the end; gives how many were dropped,
// or the database's text.
std::expected<std::int64_t, std::string> drop_lineage_past(LineageStore& lineage, std::int64_t end) {
  // The end itself is a durable entry, so its rows stay: with end 4, receipts 3 and 4 are kept, 5
  // and 6 deleted.
  auto drop = lineage.db().prepare("DELETE FROM lineage_values WHERE receipt > ?1");
  if (!drop) return std::unexpected(drop.error().message);
  if (auto ok = drop->bind(1, end); !ok) return std::unexpected(ok.error().message);
  if (auto ok = drop->run(); !ok) return std::unexpected(ok.error().message);
  // SQLite counts the rows of the latest change, so this is read before another statement runs.
  return lineage.db().changes();
}

}  // namespace

void reconcile_after_crash(Engine& engine, const CrashWindow& window) {
  if (!engine.data_dir) return;
  const std::filesystem::path& dir = *engine.data_dir;
  const std::int64_t end = window.ledger_end;

  std::string line = "korvad: recovered from a crash: log.db ends at entry " + std::to_string(end);
  if (window.named_up_to > end) {
    line += ", and the entries after it up to " + std::to_string(window.named_up_to) +
            " were never made durable nor answered";
  } else {
    line += "; the entries of its first commit were never made durable nor answered";
  }

  // Taken before the erase to get the count: receipts 2, 4 and 6 with end 4 give 3 - 2 = 1.
  const std::size_t before = engine.effects.list.size();
  std::erase_if(engine.effects.list, [end](const EffectRec& effect) { return effect.receipt > end; });
  const std::size_t dropped_effects = before - engine.effects.list.size();
  line += "; " + std::to_string(dropped_effects) + " lasting effects of them dropped from effects.json";
  if (dropped_effects > 0) {
    if (auto saved = save_effects(engine.effects, engine.data_dir); !saved) {
      line += " (effects.json could not be saved: " + saved.error() + ")";
    }
  }

  auto dropped_reads = drop_lineage_past(engine.lineage, end);
  if (dropped_reads) {
    line += "; " + std::to_string(*dropped_reads) + " lineage.db rows of them dropped";
  } else {
    line += "; lineage.db rows of them could not be dropped: " + dropped_reads.error();
  }
  append_log_line(dir, line);
}

}  // namespace korva
