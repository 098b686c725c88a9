// The request loop's housekeeping, which runs before every hook request: a
// pass with nothing due, and a pass that runs the agents step over a
// registry of 100 agents that are all announced already.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/action/agent_registry.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"
#include "korvad/housekeeping.hpp"

namespace {

using namespace korva;

// A data folder with an owner key, rules signed with it that allow reading,
// and `agents` registered agents, all announced; the engine opened over it.
class HousekeepingFolder {
 public:
  explicit HousekeepingFolder(int agents) {
    if (home_.empty()) return;
    const std::vector<korva::bench::BenchRule> rows = {{"base.read", ActionKind::Read, Mode::Allow}};
    std::vector<Rec> registry;
    for (int i = 0; i < agents; ++i) {
      registry.push_back(Rec{"agent-" + std::to_string(i), sha256_hex("token-" + std::to_string(i)),
                             1'700'000'000 + i, true});
    }
    RuleSet rules = korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows));
    if (!korva::bench::write_bench_data_folder(home_, std::move(rules), korva::bench::kBenchSignedAt, registry)) return;
    context_.data_dir = home_;
    auto engine = engine_open_handle(home_);
    if (!engine) return;
    context_.engine = std::move(*engine);
    ready_ = true;
  }
  ~HousekeepingFolder() {
    context_.engine.reset();
  }
  HousekeepingFolder(const HousekeepingFolder&) = delete;
  HousekeepingFolder& operator=(const HousekeepingFolder&) = delete;

  bool ready() const { return ready_; }
  ServiceContext& context() { return context_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-housekeeping-bench"};
  const std::filesystem::path& home_ = dir_.path();
  ServiceContext context_;
  bool ready_ = false;
};

void BM_HousekeepingPassNothingDue(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  // The monotonic clock stands still, so after the first pass every timer
  // waits: what is left is the day check of the proofs and the second key's
  // look at its empty waiting list.
  const auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  housekeeping.run_due_steps(folder.context());
  for (auto _ : state) housekeeping.run_due_steps(folder.context());
}
BENCHMARK(BM_HousekeepingPassNothingDue)->Unit(benchmark::kMicrosecond);

void BM_HousekeepingAgentsStep100Unchanged(benchmark::State& state) {
  HousekeepingFolder folder(100);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  // Every pass is 5 s after the last, so the agents step runs in each one.
  auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  for (auto _ : state) {
    instant += kAgentsInterval;
    housekeeping.run_due_steps(folder.context());
  }
}
BENCHMARK(BM_HousekeepingAgentsStep100Unchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
