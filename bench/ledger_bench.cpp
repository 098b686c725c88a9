// The ledger's costs: one durable append (WAL, synchronous FULL: every
// commit waits for the disk), the whole-chain check that the proof routes
// run over every entry, and the check of the whole ledger file that every
// opening of the engine runs before it writes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_dir.hpp"
#include "core/foundation/json.hpp"
#include "core/engine/store_check.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_check.hpp"
#include "core/foundation/sqlite.hpp"

namespace {

using korva::bench::BenchDir;

korva::Json decision_body(std::int64_t i) {
  using korva::Json;
  return Json(Json::Object{{"agent", "claude-code"},
                           {"action", "write"},
                           {"service", "files"},
                           {"outcome", Json(Json::Object{{"kind", "allow"}})},
                           {"n", i}});
}

// Appends one decision entry per iteration. Unsynced (synchronous=OFF), as
// the scale benchmark runs its decisions, the figure is what one entry costs
// in SQLite's own work and in the write and lock calls of a WAL commit.
void append_entries(benchmark::State& state, bool synced) {
  BenchDir dir;
  auto db = korva::open_log_db(dir.path() / "log.db");
  if (!db || (!synced && !db->exec("PRAGMA synchronous=OFF"))) {
    state.SkipWithError("log.db did not open");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    auto entry = korva::append_log_entry(*db, "decision", decision_body(i), 1700000000 + i);
    if (!entry) {
      state.SkipWithError(entry.error().text().c_str());
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(i);
}

void BM_LedgerAppend(benchmark::State& state) { append_entries(state, true); }
// Wall time: the cost of an append is the wait for the disk, not CPU.
BENCHMARK(BM_LedgerAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_LedgerAppendUnsynced(benchmark::State& state) { append_entries(state, false); }
BENCHMARK(BM_LedgerAppendUnsynced)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

constexpr std::int64_t kChainLength = 100000;

// A valid chain built in memory with the ledger's own hash.
std::vector<korva::LogEntry> make_chain(std::int64_t n) {
  std::vector<korva::LogEntry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  std::string prev(korva::kZeroHash);
  for (std::int64_t seq = 1; seq <= n; ++seq) {
    korva::LogEntry e;
    e.seq = seq;
    e.ts = 1700000000 + seq;
    e.kind = "decision";
    e.body = korva::canonical_json(decision_body(seq));
    e.prev_hash = prev;
    e.hash = korva::log_entry_hash(e.seq, e.ts, e.kind, e.body, e.prev_hash);
    prev = e.hash;
    entries.push_back(std::move(e));
  }
  return entries;
}

void BM_LedgerCheckChain(benchmark::State& state) {
  const auto entries = make_chain(kChainLength);
  for (auto _ : state) {
    auto result = korva::check_log_chain(entries);
    if (!result || result->count != static_cast<std::uint64_t>(kChainLength)) {
      state.SkipWithError("chain did not check");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_LedgerCheckChain)->Unit(benchmark::kMillisecond);

// What the chain route adds before the check: reading every entry back.
void BM_LedgerReadAll(benchmark::State& state) {
  BenchDir dir;
  auto db = korva::open_log_db(dir.path() / "log.db");
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  const auto entries = make_chain(kChainLength);
  (void)db->exec("BEGIN");
  auto insert = db->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
  for (const auto& e : entries) {
    if (!insert) break;
    (void)insert->bind(1, e.seq);
    (void)insert->bind(2, e.ts);
    (void)insert->bind(3, e.kind);
    (void)insert->bind(4, e.body);
    (void)insert->bind(5, e.prev_hash);
    (void)insert->bind(6, e.hash);
    (void)insert->run();
    insert->reset();
  }
  (void)db->exec("COMMIT");
  for (auto _ : state) {
    auto read = korva::read_all_log_entries(*db);
    if (!read || read->size() != entries.size()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_LedgerReadAll)->Unit(benchmark::kMillisecond);

// A decision body of the size and shape the engine writes.
std::string real_decision_body(std::int64_t i) {
  using korva::Json;
  return korva::canonical_json(Json(Json::Object{
      {"agent", "claude-code"},
      {"tool", "Bash"},
      {"action", "write"},
      {"service", "files"},
      {"outcome", Json(Json::Object{{"kind", "allow"}})},
      {"reason", "RuleAllow"},
      {"rule", "base.write"},
      {"tier", "low"},
      {"action_hash", korva::sha256_hex(std::to_string(i))},
      {"decisive_values", 1},
  }));
}

// A data folder whose log.db holds n decisions, written once per size and
// kept for every run of the benchmarks below.
const std::filesystem::path& ledger_folder(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<BenchDir>> folders;
  auto& dir = folders[n];
  if (dir) return dir->path();
  dir = std::make_unique<BenchDir>();
  auto db = korva::open_log_db(dir->path() / "log.db");
  if (!db) return dir->path();
  (void)db->exec("PRAGMA synchronous=OFF");
  (void)db->exec("BEGIN");
  auto insert = db->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
  std::string prev(korva::kZeroHash);
  for (std::int64_t seq = 1; seq <= n && insert; ++seq) {
    const std::string body = real_decision_body(seq);
    const std::string hash = korva::log_entry_hash(seq, 1700000000 + seq, "decision", body, prev);
    (void)insert->bind(1, seq);
    (void)insert->bind(2, 1700000000 + seq);
    (void)insert->bind(3, std::string_view("decision"));
    (void)insert->bind(4, body);
    (void)insert->bind(5, prev);
    (void)insert->bind(6, hash);
    (void)insert->run();
    insert->reset();
    prev = hash;
  }
  auto head = db->prepare("INSERT INTO log_meta(k, v) VALUES('head', ?1)");
  if (head) {
    (void)head->bind(1, std::to_string(n) + ":" + prev);
    (void)head->run();
  }
  (void)db->exec("COMMIT");
  // Closing the last connection moves the WAL into the file: the state a
  // service that stopped cleanly leaves.
  return dir->path();
}

// The chain check at opening: a read-only connection and one walk over
// every entry, as the engine runs it.
void BM_LedgerCheckAtOpening(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::filesystem::path& dir = ledger_folder(n);
  for (auto _ : state) {
    auto db = korva::ReadOnlyDb::open(dir / "log.db");
    if (!db) {
      state.SkipWithError(db.error().message.c_str());
      break;
    }
    auto summary = korva::check_whole_ledger(*db);
    if (!summary || summary->count != static_cast<std::uint64_t>(n)) {
      state.SkipWithError(summary ? "wrong count" : summary.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// The CPU column counts every thread of the process: the check reads and
// hashes on several.
BENCHMARK(BM_LedgerCheckAtOpening)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Everything the opening checks before it writes: both stores, with no
// asks.db, so the ledger is also searched for asks on the same walk.
void BM_StoreCheckAtOpening(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::filesystem::path& dir = ledger_folder(n);
  for (auto _ : state) {
    auto fault = korva::check_engine_stores(dir);
    if (fault) {
      state.SkipWithError(fault->fault.c_str());
      break;
    }
    benchmark::DoNotOptimize(fault);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreCheckAtOpening)->Arg(1000000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
