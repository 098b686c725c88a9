// The desktop application's service client: one GET /health round trip to
// the real korvad on loopback, as the tray and the page make them: the data
// folder's two files read, a new connection, the request written in one go,
// the reply read until the service closes. Reports the median and the
// 99th-percentile latency in microseconds.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "desktop/host/core/service_client.hpp"

namespace {

// One korvad for the whole run, on a private data folder that the client
// finds through KORVA_HOME.
class ClientBenchService {
 public:
  ClientBenchService() {
    if (home_.empty()) return;
    pid_ = korva::bench::spawn_korvad(home_);
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(home_);
    ::setenv("KORVA_HOME", home_.c_str(), 1);
    ::unsetenv("KORVA_URL");
  }

  ~ClientBenchService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-client-bench"};
  const std::filesystem::path& home_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
};

ClientBenchService& client_service() {
  static ClientBenchService instance;
  return instance;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void BM_ServiceRequestHealth(benchmark::State& state) {
  if (client_service().port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = korva::service_request("GET", "/health", "");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? "GET /health did not answer 200" : reply.error().c_str());
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ServiceRequestHealth)->UseRealTime()->MinTime(2.0);

}  // namespace
