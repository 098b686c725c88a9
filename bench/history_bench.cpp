// The work the main thread does while it holds the broker's copy-store lock,
// which makes a broker thread that is adding a copy wait: the history
// status and the export over a full store of 200 copies, the prune step
// when it runs, and the prune offer the housekeeping makes every minute,
// which is held back for most of the day.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/broker/copies/copy_export.hpp"
#include "core/broker/copies/copy_store.hpp"
#include "core/broker/copies/retention.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/owner_key.hpp"

namespace {

using namespace korva;

constexpr std::int64_t kNow = 1'767'268'800;
constexpr int kFullStore = 200;

// A data folder and a store of `copies` signed copies of about 2 KiB of
// text each, a day apart, the oldest first.
class HistoryFolder {
 public:
  explicit HistoryFolder(int copies) {
    if (home_.empty()) return;
    const OwnerKey key = korva::bench::bench_owner_key();
    store_ = open_copy_store(home_, key.public_key_hex());
    const std::string text(2048, 'x');
    for (int i = 0; i < copies; ++i) {
      Json record = Json::object();
      record.set("id", "copy-" + std::to_string(1'000'000'000'000'000 + i));
      record.set("conn", "0123456789ab");
      record.set("doc_id", "doc-" + std::to_string(i));
      record.set("revision_before", "rev-a");
      record.set("revision_after", "rev-b");
      record.set("ts", kNow - static_cast<std::int64_t>(copies - i) * 86'400);
      record.set("text_sha256", std::string(64, '0'));
      record.set("text", text);
      store_->docs.push_back(sign_canonical(key, canonical_json(record)));
    }
    ready_ = save_copy_store(*store_).has_value();
  }
  HistoryFolder(const HistoryFolder&) = delete;
  HistoryFolder& operator=(const HistoryFolder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }
  CopyStore& store() { return *store_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-history-bench"};
  const std::filesystem::path& home_ = dir_.path();
  std::unique_ptr<CopyStore> store_;
  bool ready_ = false;
};

void BM_HistoryStatusFullStore(benchmark::State& state) {
  HistoryFolder folder(kFullStore);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  for (auto _ : state) {
    const std::lock_guard<std::mutex> lock(folder.store().mutex);
    benchmark::DoNotOptimize(retention_status_json(folder.home(), folder.store().docs, kNow));
  }
}
BENCHMARK(BM_HistoryStatusFullStore)->Unit(benchmark::kMicrosecond);

void BM_HistoryExportFullStore(benchmark::State& state) {
  HistoryFolder folder(kFullStore);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(export_saved_copies(folder.store(), folder.home(), kNow));
}
BENCHMARK(BM_HistoryExportFullStore)->Unit(benchmark::kMillisecond);

// The offer that finds the last step under a day old: a read of
// retention.json and nothing else.
void BM_PruneOfferHeldBack(benchmark::State& state) {
  HistoryFolder folder(kFullStore);
  if (!folder.ready() ||
      !write_file_atomic(retention_json_path(folder.home()), retention_state_text({0, kNow - 60}))) {
    state.SkipWithError("data folder not ready");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(prune_saved_copies(folder.store(), folder.home(), kNow));
}
BENCHMARK(BM_PruneOfferHeldBack)->Unit(benchmark::kMicrosecond);

// A step that runs over a full store and finds nothing old enough: every
// payload is read for its stamp, and retention.json is written.
void BM_PruneStepFullStoreNothingOld(benchmark::State& state) {
  HistoryFolder folder(kFullStore);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  const std::filesystem::path record = retention_json_path(folder.home());
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove(record, ec);
    state.ResumeTiming();
    benchmark::DoNotOptimize(prune_saved_copies(folder.store(), folder.home(), kNow));
  }
  if (folder.store().docs.size() != kFullStore) state.SkipWithError("a copy was pruned");
}
BENCHMARK(BM_PruneStepFullStoreNothingOld)->Unit(benchmark::kMicrosecond);

}  // namespace
