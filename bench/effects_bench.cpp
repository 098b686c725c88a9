// Lasting effects at scale, against the real korvad program on loopback.
//
// HookPreLastingEffect: POST /v1/hook/pre round trips for an allowed
// `rm -rf build`, whose lasting effect is added to a list of 10,000 stored
// effects: one synced journal line per call, and effects.json rewritten
// whole by the housekeeping pass once the journal has grown long. Reports
// the median and 99th-percentile latency in microseconds and the sizes of
// effects.json and the journal at the end.
//
// Kill: POST /v1/kill over 100 waiting asks, 1,000 approvals (grants and
// one-time approvals) and 10,000 pending effects without any provider. Each
// iteration starts a fresh service over a fresh folder (not timed) and times
// the one request.
//
// DecideLastingEffect: the same decision in process, with 0 or 10,000
// effects stored, for instruction counts under callgrind.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/action/agent_registry.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"

namespace {

using namespace korva;

constexpr std::int64_t kThen = 1'700'000'000;
const std::string kAgentToken = "bench-agent-token";
const std::string kRemoval =
    R"({"session_id":"bench","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf build"},"tool_use_id":"toolu_bench"})";

struct Scale {
  int effects = 0;
  int asks = 0;
  int approvals = 0;
};

// A private data folder: owner key, signed rules (reading and deleting
// allowed, writing asked), one agent, and the stored state of the scale.
class EffectsFolder {
 public:
  explicit EffectsFolder(Scale scale) {
    if (home_.empty()) return;
    using korva::bench::BenchRule;
    const std::vector<BenchRule> rows = {BenchRule{"base.read", ActionKind::Read, Mode::Allow},
                                         BenchRule{"base.delete", ActionKind::Delete, Mode::Allow},
                                         BenchRule{"base.write", ActionKind::Write, Mode::Ask}};
    RuleSet rules = korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows));
    const std::vector<Rec> agents = {Rec{"claude-code", sha256_hex(kAgentToken), kThen, true}};
    if (!korva::bench::write_bench_data_folder(home_, std::move(rules), kThen, agents)) return;

    LastingEffects effects;
    for (int i = 0; i < scale.effects; ++i) {
      (void)add_lasting_effect(effects, "claude-code", "shell", Effect::Lasting, std::nullopt, i + 1, kThen + i);
    }
    if (!save_effects(effects, home_)) return;

    auto store = open_asks_db(home_ / "asks.db");
    if (!store) return;
    for (int i = 0; i < scale.asks; ++i) {
      Ask ask;
      ask.id = "A" + std::to_string(i + 1);
      ask.status = AskStatus::Waiting;
      ask.request.agent_id = "claude-code";
      ask.request.action = ActionKind::Write;
      ask.created_ts = kThen;
      ask.surface_at_ts = kThen;
      ask.shown = Shown{"Write", "Write /home/ann/proj/f" + std::to_string(i), "/home/ann/proj"};
      store->next_ask_number = i + 2;
      if (!put_ask(*store, ask)) return;
    }
    for (int i = 0; i < scale.approvals; ++i) {
      Approval approval;
      approval.id = "ap-" + std::to_string(i);
      approval.kind = i % 2 == 0 ? ApprovalKind::Mandate : ApprovalKind::Once;
      approval.agent_id = "claude-code";
      approval.action = ActionKind::Send;
      approval.allowed_values = {"ana@example.com"};
      if (!upsert_approval_row(*store, approval)) return;
    }
    ready_ = true;
  }
  EffectsFolder(const EffectsFolder&) = delete;
  EffectsFolder& operator=(const EffectsFolder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-effects-bench"};
  const std::filesystem::path& home_ = dir_.path();
  bool ready_ = false;
};

class Service {
 public:
  explicit Service(Scale scale) : folder_(scale) {
    if (!folder_.ready()) return;
    pid_ = korva::bench::spawn_korvad(folder_.home());
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(folder_.home());
    owner_token_ = korva::bench::read_text(folder_.home() / "daemon.token");
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  const std::string& owner_token() const { return owner_token_; }
  const std::filesystem::path& home() const { return folder_.home(); }

 private:
  EffectsFolder folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string owner_token_;
};

void BM_HookPreLastingEffect(benchmark::State& state) {
  Service korvad(Scale{.effects = static_cast<int>(state.range(0))});
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  std::vector<double> micros;
  micros.reserve(1 << 14);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post("/v1/hook/pre", headers, kRemoval, "application/json");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
      state.SkipWithError("POST /v1/hook/pre did not allow");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  const auto size_of = [&](std::string_view name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(korvad.home() / name, ec);
    return ec ? 0.0 : static_cast<double>(size);
  };
  state.counters["effects_json_bytes"] = size_of(kEffectsFile);
  state.counters["journal_bytes"] = size_of(kEffectsJournalFile);
}
BENCHMARK(BM_HookPreLastingEffect)->Arg(10'000)->UseRealTime()->MinTime(2.0);

void BM_Kill(benchmark::State& state) {
  for (auto _ : state) {
    Service korvad(Scale{.effects = 10'000, .asks = 100, .approvals = 1'000});
    if (korvad.port() == 0) {
      state.SkipWithError("korvad did not start");
      return;
    }
    httplib::Client client("127.0.0.1", korvad.port());
    client.set_read_timeout(120, 0);
    const httplib::Headers headers = {{"x-korva-token", korvad.owner_token()}};
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post("/v1/kill", headers, "", "application/json");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError("POST /v1/kill failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_Kill)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DecideLastingEffect(benchmark::State& state) {
  EffectsFolder folder(Scale{.effects = static_cast<int>(state.range(0))});
  if (!folder.ready()) {
    state.SkipWithError("no folder");
    return;
  }
  auto engine = engine_open(folder.home());
  if (!engine) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto input = parse_json(R"({"command":"rm -rf build"})");
  for (auto _ : state) {
    const Decision d = engine_decide(*engine, read_tool_call("Bash", *input, "/home/ann/proj", {}), kThen + 10, 0);
    if (d.outcome != Outcome::Allow) {
      state.SkipWithError("the removal was not allowed");
      return;
    }
  }
}
BENCHMARK(BM_DecideLastingEffect)->Arg(0)->Arg(10'000)->Iterations(200);

}  // namespace
