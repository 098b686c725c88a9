// The decision for a typical shell call, and POST /v1/hook/pre round trips
// against the real korvad program on loopback with the ledger's full sync.
//
// The decision always writes its ledger entry; for the decision alone the
// engine's ledger is swapped for an in-memory one so the figure is the
// judging, not the disk. The round trip keeps the real ledger file with its
// full sync, as an agent meets it. After the round trips the resident memory
// of the (now idle) service is reported from /proc as idle_rss_kib.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_korvad.hpp"

#include "core/action/agent_registry.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"

namespace {

using korva::bench::read_text;

using namespace korva;

const std::string kAgentToken = "bench-agent-token";

// A private data folder with an owner key, signed rules (reading allowed,
// writing and sending asked, withdrawing never) and one registered agent.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korva-decide-bench-XXXXXX").string();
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
    const std::pair<const char*, std::pair<ActionKind, Mode>> rows[] = {
        {"base.read", {ActionKind::Read, Mode::Allow}},
        {"base.write", {ActionKind::Write, Mode::Ask}},
        {"base.send", {ActionKind::Send, Mode::Ask}},
        {"base.withdraw", {ActionKind::Withdraw, Mode::Never}},
    };
    for (const auto& [id, row] : rows) {
      Rule rule;
      rule.id = id;
      rule.action = row.first;
      rule.mode = row.second;
      base.rules.push_back(std::move(rule));
    }
    RuleSet rules;
    rules.layers.push_back(std::move(base));
    rules.settings.interruption_limit_per_day = 10;
    {
      auto log = open_log_db(home_ / "log.db");
      if (!log) return;
      RuleSet live;
      if (!save_rules(RulesSaveContext{live, &key, home_, *log}, std::move(rules), 1'700'000'000)) return;
    }
    const std::vector<Rec> agents = {Rec{"claude-code", sha256_hex(kAgentToken), 1'700'000'000, true}};
    if (!write_file_atomic(agents_json_path(home_), agent_registry_text(agents))) return;
    ready_ = true;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  bool ready_ = false;
};

Json bash_input() {
  Json input = Json::object();
  input.set("command", "git status --short && ls -la src");
  return input;
}

// With `without_spend_ledger` set the spend totals are not read either,
// which shows how much of the figure is the spend ledger's queries.
void BM_DecideBashCall(benchmark::State& state, bool without_spend_ledger) {
  BenchFolder folder;
  if (!folder.ready()) {
    state.SkipWithError("data folder not prepared");
    return;
  }
  auto opened = engine_open(folder.home());
  if (!opened) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto engine = std::make_unique<Engine>(std::move(*opened));
  auto memory_log = open_log_db(":memory:");
  if (!memory_log) {
    state.SkipWithError("in-memory ledger did not open");
    return;
  }
  engine->log = std::move(*memory_log);
  if (without_spend_ledger) engine->spend.reset();
  const Json input = bash_input();
  const std::int64_t now = 1'767'268'800 + 12 * 3600;
  // The first decision offers learning to the new agent; keep it out of
  // the figure.
  if (engine_decide(*engine, "Bash", input, "/home/ann/proj", now, 0).outcome != Outcome::Allow) {
    state.SkipWithError("the bench call was not allowed");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 18);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Decision decision = engine_decide(*engine, "Bash", input, "/home/ann/proj", now, 0);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decision);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
}
BENCHMARK_CAPTURE(BM_DecideBashCall, with_spend_ledger, false)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_DecideBashCall, without_spend_ledger, true)->MinTime(2.0);

// One korvad over the bench folder.
class BenchService {
 public:
  BenchService() {
    if (!folder_.ready()) return;
    pid_ = korva::bench::spawn_korvad(folder_.home());
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(folder_.home());
  }
  ~BenchService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  int port() const { return port_; }

  // VmRSS of the service in KiB, 0 when it cannot be read.
  double rss_kib() const {
    std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6);
    }
    return 0;
  }

 private:
  BenchFolder folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_HookPreRoundTrip(benchmark::State& state) {
  BenchService korvad;
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const double idle_rss = korvad.rss_kib();
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  const std::string body =
      R"({"session_id":"bench","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"git status --short && ls -la src"},"tool_use_id":"toolu_bench"})";
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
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
  state.counters["idle_rss_kib_before"] = idle_rss;
  state.counters["idle_rss_kib_after"] = korvad.rss_kib();
}
BENCHMARK(BM_HookPreRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace
