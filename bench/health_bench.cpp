// Round trips of GET /health against the real korvad program on loopback:
// the whole path of a request (the HTTP library's thread, the hand-over to
// the main thread, the token check, the reply) with one client connection
// and with eight at once. Reports round trips per second (all connections
// together) and the median and 99th-percentile latency in microseconds (with
// eight connections, the mean of each connection's figure).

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
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"

namespace {

using korva::bench::read_text;

// One korvad for the whole run, on a private data folder.
class BenchService {
 public:
  BenchService() {
    if (home_.empty()) return;

    pid_ = korva::bench::spawn_korvad(home_);
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(home_);
    token_ = read_text(home_ / "daemon.token");
  }

  ~BenchService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-bench"};
  const std::filesystem::path& home_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

BenchService& service() {
  static BenchService instance;
  return instance;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void BM_HealthRoundTrip(benchmark::State& state) {
  BenchService& korvad = service();
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", korvad.token()}};
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Get("/health", headers);
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError("GET /health failed");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_HealthRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
