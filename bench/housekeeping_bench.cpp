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
    std::string pattern = (std::filesystem::temp_directory_path() / "korva-housekeeping-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    home_ = pattern;
    ed25519::Seed seed{};
    seed.fill(0x42);
    const OwnerKey key = owner_key_from_seed(seed);
    if (!write_secret_file_atomic(home_ / kOwnerKeyFile, hex_lower(key.seed()))) return;
    if (!write_file_atomic(home_ / kOwnerPubFile, key.public_key_hex())) return;
    Layer base;
    base.kind = LayerKind::Base;
    base.name = "Base";
    Rule read;
    read.id = "base.read";
    read.action = ActionKind::Read;
    read.mode = Mode::Allow;
    base.rules.push_back(std::move(read));
    RuleSet rules;
    rules.layers.push_back(std::move(base));
    {
      auto log = open_log_db(home_ / "log.db");
      if (!log) return;
      RuleSet live;
      if (!save_rules(RulesSaveContext{live, &key, home_, *log}, std::move(rules), 1'700'000'000)) return;
    }
    std::vector<Rec> registry;
    for (int i = 0; i < agents; ++i) {
      registry.push_back(Rec{"agent-" + std::to_string(i), sha256_hex("token-" + std::to_string(i)),
                             1'700'000'000 + i, true});
    }
    if (!write_file_atomic(agents_json_path(home_), agent_registry_text(registry))) return;
    context_.data_dir = home_;
    auto engine = engine_open_handle(home_);
    if (!engine) return;
    context_.engine = std::move(*engine);
    ready_ = true;
  }
  ~HousekeepingFolder() {
    context_.engine.reset();
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  HousekeepingFolder(const HousekeepingFolder&) = delete;
  HousekeepingFolder& operator=(const HousekeepingFolder&) = delete;

  bool ready() const { return ready_; }
  ServiceContext& context() { return context_; }

 private:
  std::filesystem::path home_;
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
