// Closing proofs over a ledger of a million entries, 300,000 of them in the
// month being closed. The daily run happens on the service's main thread
// while hooks wait for their answers; the first run after a long stop
// catches up every period of its windows.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/bench_dir.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_write.hpp"

namespace {

using korva::Json;

constexpr std::int64_t kEntries = 1'000'000;
constexpr std::int64_t kInClosingMonth = 300'000;

using korva::bench::BenchDir;

std::string body_text(std::int64_t i) {
  static const char* const kOutcomes[] = {"allow", "allow", "allow", "ask", "deny"};
  Json body = Json::object();
  body.set("agent", i % 3 == 0 ? "cursor" : "claude-code");
  body.set("action", i % 50 == 0 ? "pay" : "write");
  body.set("outcome", kOutcomes[i % 5]);
  if (i % 5 == 4) body.set("reason", "rule_never");
  body.set("service", "files");
  return korva::canonical_json(body);
}

// The ledger, written once per process: a chain whose hashes check, the
// entries spread evenly over the eleven months before the closing month and
// over the closing month itself. Monday 2026-06-01 00:01 closes the day
// 2026-05-31, its week and the month of May at once.
struct Ledger {
  BenchDir dir;
  korva::SqliteDb db;
  std::int64_t now = 0;
  bool ready = false;

  Ledger() {
    ::setenv("KORVA_TZ_OFFSET_SECS", "0", 1);
    auto opened = korva::open_log_db(dir.path() / "log.db");
    if (!opened) return;
    db = std::move(*opened);
    const auto [may_from, may_to] = korva::local_month_bounds(2026, 5);
    const auto [before_from, before_to] = korva::local_month_bounds(2025, 6);
    now = may_to + 60;
    if (!db.exec("BEGIN")) return;
    auto insert = db.prepare("INSERT INTO log_entries (seq, ts, kind, body, prev_hash, hash) VALUES (?1, ?2, 'decision', ?3, ?4, ?5)");
    if (!insert) return;
    std::string prev;
    const std::int64_t earlier = kEntries - kInClosingMonth;
    for (std::int64_t seq = 1; seq <= kEntries; ++seq) {
      const std::int64_t ts = seq <= earlier
                                  ? before_from + (may_from - before_from) * (seq - 1) / earlier
                                  : may_from + (may_to - may_from) * (seq - earlier - 1) / kInClosingMonth;
      const std::string body = body_text(seq);
      std::string hash = korva::log_entry_hash(seq, ts, "decision", body, prev);
      if (!insert->bind(1, seq) || !insert->bind(2, ts) || !insert->bind(3, body) || !insert->bind(4, prev) ||
          !insert->bind(5, hash) || !insert->run()) {
        return;
      }
      insert->reset();
      prev = std::move(hash);
    }
    ready = static_cast<bool>(db.exec("COMMIT"));
  }
};

Ledger& ledger() {
  static Ledger* shared = new Ledger();
  return *shared;
}

const korva::OwnerKey& key() {
  static const korva::OwnerKey k = korva::owner_key_from_seed(korva::ed25519::Seed{});
  return k;
}

// The run after an ordinary day that is also a Monday and the first of the
// month: every earlier record is stored, and the three that just closed are
// built.
void BM_CloseProofsDailyRun(benchmark::State& state) {
  Ledger& l = ledger();
  if (!l.ready) {
    state.SkipWithError("ledger not written");
    return;
  }
  BenchDir out;
  const auto folder = korva::proof_dir(out.path());
  (void)korva::close_proofs(l.db, key(), folder, l.now, l.now, {});
  std::size_t closed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(folder / "day-2026-05-31.json");
    std::filesystem::remove(folder / "week-2026-W22.json");
    std::filesystem::remove(folder / "month-2026-05.json");
    state.ResumeTiming();
    closed = korva::close_proofs(l.db, key(), folder, l.now, l.now, {}).size();
  }
  if (closed != 3) state.SkipWithError("the run did not close one day, one week and one month");
}
BENCHMARK(BM_CloseProofsDailyRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first run after a long stop: 62 days, 10 weeks and 12 months.
void BM_CloseProofsCatchUp(benchmark::State& state) {
  Ledger& l = ledger();
  if (!l.ready) {
    state.SkipWithError("ledger not written");
    return;
  }
  std::size_t closed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto out = std::make_unique<BenchDir>();
    state.ResumeTiming();
    closed = korva::close_proofs(l.db, key(), korva::proof_dir(out->path()), l.now, l.now, {}).size();
    state.PauseTiming();
    out.reset();
    state.ResumeTiming();
  }
  if (closed != 62 + 10 + 12) state.SkipWithError("the run did not catch up every window");
  state.counters["records"] = static_cast<double>(closed);
}
BENCHMARK(BM_CloseProofsCatchUp)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
