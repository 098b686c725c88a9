#pragma once
// What the opening does after a crash that fell between other stores naming
// ledger entries and the group commit that would have made those entries
// durable (see CrashWindow in store_check.hpp). No agent heard about those
// entries: their replies wait for the commit. So what the other stores
// recorded of them is dropped, and the ledger's next entries, which take the
// same numbers, are never confused with them.

#include "core/engine/store_check.hpp"

namespace korva {

struct Engine;

// Drops the lasting effects and lineage.db reads that name entries past the
// window's ledger end, saves effects.json, and writes one korvad.log line
// naming the recovery. Failures to write are named in korvad.log too: the
// engine runs on with what it has in memory.
void reconcile_after_crash(Engine& engine, const CrashWindow& window);

}  // namespace korva
