// The service's resident memory with a long history of answered asks:
// korvad started on an empty data folder, then again on the same folder
// once asks.db holds 50,000 closed asks, each time read through every route
// that names asks. Closed asks stay in asks.db, so the second figure is the
// first plus the database's page cache (goal: within 10 MB).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/sqlite.hpp"

namespace {

using korva::bench::read_text;

constexpr int kClosedAsks = 50'000;
const std::string kAgentToken = "bench-agent-token";

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Starts korvad on the folder, reads every route that names asks, and gives
// its resident memory in KiB then (-1 when it did not answer).
long resident_after_reads(const std::filesystem::path& home) {
  const pid_t pid = korva::bench::spawn_korvad(home);
  if (pid <= 0) return -1;
  long resident = -1;
  if (const int port = korva::bench::wait_for_korvad_port(home); port > 0) {
    const std::string token = read_text(home / "daemon.token");
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    bool answered = true;
    for (const char* target : {"/health", "/v1/asks", "/v1/overview", "/v1/activity", "/v1/learn",
                               "/v1/asks/poll?id=A1", "/v1/asks/poll?id=A50000"}) {
      auto reply = client.Get(target, httplib::Headers{{"x-korva-token", token}});
      answered = answered && reply && reply->status < 500;
    }
    if (answered) resident = resident_kb(pid);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A killed service leaves its daemon.json; the next start must not be
  // taken for ready by it.
  std::error_code ignored;
  std::filesystem::remove(home / "daemon.json", ignored);
  return resident;
}

korva::Ask closed_ask(int number) {
  korva::Ask ask;
  ask.id = "A";
  ask.id += std::to_string(number);
  ask.request.agent_id = "claude-code";
  ask.request.action = korva::ActionKind::Write;
  ask.request.service = "files";
  ask.request.scope = "/home/ann/proj/file" + std::to_string(number % 97) + ".txt";
  ask.action_hash = std::string(64, 'a');
  ask.created_ts = korva::bench::kBenchSignedAt + number * 60;
  ask.surface_at_ts = ask.created_ts;
  ask.answered_ts = ask.created_ts + 30;
  ask.shown.tool = "Write";
  ask.shown.what = "write " + ask.request.scope;
  ask.status = number % 2 == 0 ? korva::AskStatus::DeniedByUser : korva::AskStatus::Approved;
  return ask;
}

bool write_closed_asks(const std::filesystem::path& home) {
  auto store = korva::open_asks_db(home / "asks.db");
  if (!store) return false;
  store->next_ask_number = kClosedAsks + 1;
  auto tx = korva::SqliteTransaction::begin(store->db);
  if (!tx) return false;
  for (int i = 1; i <= kClosedAsks; ++i) {
    if (!korva::put_ask(*store, closed_ask(i))) return false;
  }
  return tx->commit().has_value();
}

void BM_ResidentMemoryAfterClosedAsks(benchmark::State& state) {
  for (auto _ : state) {
    korva::bench::BenchDir dir("korva-bench-closed-asks");
    const std::filesystem::path& home = dir.path();
    if (!korva::bench::write_default_bench_data_folder(home, kAgentToken)) {
      state.SkipWithError("the data folder could not be written");
      return;
    }
    const long empty = resident_after_reads(home);
    if (empty < 0 || !write_closed_asks(home)) {
      state.SkipWithError("the empty service or the asks could not be set up");
      return;
    }
    const long closed = resident_after_reads(home);
    if (closed < 0) {
      state.SkipWithError("the service with closed asks did not answer");
      return;
    }
    state.counters["empty_rss_mb"] = static_cast<double>(empty) / 1024;
    state.counters["closed_asks_rss_mb"] = static_cast<double>(closed) / 1024;
    state.counters["growth_mb"] = static_cast<double>(closed - empty) / 1024;
  }
}
BENCHMARK(BM_ResidentMemoryAfterClosedAsks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
