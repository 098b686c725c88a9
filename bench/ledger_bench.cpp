// The ledger's costs: one durable append (WAL, synchronous FULL: every
// commit waits for the disk), and the whole-chain check that the proof routes
// run over every entry.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace {

// A private folder under the system temporary folder, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korva-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

korva::Json decision_body(std::int64_t i) {
  using korva::Json;
  return Json(Json::Object{{"agent", "claude-code"},
                           {"action", "write"},
                           {"service", "files"},
                           {"outcome", Json(Json::Object{{"kind", "allow"}})},
                           {"n", i}});
}

void BM_LedgerAppend(benchmark::State& state) {
  BenchDir dir;
  auto db = korva::open_log_db(dir.path() / "log.db");
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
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
// Wall time: the cost of an append is the wait for the disk, not CPU.
BENCHMARK(BM_LedgerAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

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

}  // namespace
