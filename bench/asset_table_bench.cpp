// What a first page load costs the desktop application: decoding every
// entry of the embedded asset table once.
#include <benchmark/benchmark.h>

#include "desktop/host/core/asset_table.hpp"

namespace korva {
namespace {

void BM_AssetTableDecodeAll(benchmark::State& state) {
  const AssetTable table(embedded_assets());
  std::size_t compressed = 0;
  std::size_t plain = 0;
  for (std::string_view key : table.keys()) {
    compressed += table.compressed(key)->size();
    plain += table.plain(key)->size();
  }
  for (auto _ : state) {
    for (std::string_view key : table.keys()) {
      auto bytes = table.plain(key);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.counters["entries"] = static_cast<double>(table.size());
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  state.counters["plain_bytes"] = static_cast<double>(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_AssetTableDecodeAll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korva
