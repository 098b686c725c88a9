// Start-up with large settings files: the time from spawning korvad on a
// data folder whose relay.json and team.json are 24 MiB each to its first
// answer to GET /health, and from daemon.json appearing to that answer.
// Files past their limits are named and never read, so neither the phone
// link nor the team hub holds the request loop (goal: under 1 s).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/platform/daemon_files.hpp"

namespace {

using korva::bench::read_text;

constexpr std::size_t kLargeFileBytes = 24u * 1024 * 1024;

// Valid JSON of the given size: the whole file's text padded inside a
// string member.
void write_large_json(const std::filesystem::path& path, std::string_view head) {
  std::ofstream out(path, std::ios::binary);
  out << head << R"(,"pad":")";
  out << std::string(kLargeFileBytes, 'x');
  out << "\"}";
}

void BM_StartToFirstHealthWithLargeSettings(benchmark::State& state) {
  double total_to_health = 0;
  double total_after_daemon_json = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korva::bench::BenchDir dir("korva-bench-start");
    const std::filesystem::path& home = dir.path();
    write_large_json(home / "relay.json", R"({"state":"paired","device":"bench")");
    write_large_json(home / "team.json",
                     R"({"hub":"https://hub.invalid","owner_pub":"00","space":"s","id":"i","name":"n",)"
                     R"("sign_seed":"0000000000000000000000000000000000000000000000000000000000000000",)"
                     R"("dh_seed":"0000000000000000000000000000000000000000000000000000000000000000")");
    state.ResumeTiming();

    const auto spawned = std::chrono::steady_clock::now();
    const pid_t pid = korva::bench::spawn_korvad(home);
    if (pid <= 0) {
      state.SkipWithError("korvad did not start");
      return;
    }
    std::optional<korva::DaemonInfo> info;
    std::chrono::steady_clock::time_point published;
    for (int i = 0; i < 60000 && !info; ++i) {
      if (auto read = korva::read_daemon_info(home)) info = *read;
      published = std::chrono::steady_clock::now();
      if (!info) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    bool answered = false;
    std::chrono::steady_clock::time_point healthy;
    if (info) {
      const std::string token = read_text(home / "daemon.token");
      httplib::Client client("127.0.0.1", info->port);
      client.set_read_timeout(120, 0);
      auto reply = client.Get("/health", httplib::Headers{{"x-korva-token", token}});
      healthy = std::chrono::steady_clock::now();
      answered = reply && reply->status == 200;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!answered) {
      state.SkipWithError("GET /health failed");
      return;
    }
    total_to_health += std::chrono::duration<double, std::milli>(healthy - spawned).count();
    total_after_daemon_json += std::chrono::duration<double, std::milli>(healthy - published).count();
    ++runs;
  }
  if (runs > 0) {
    state.counters["start_to_health_ms"] = total_to_health / runs;
    state.counters["daemon_json_to_health_ms"] = total_after_daemon_json / runs;
  }
}
BENCHMARK(BM_StartToFirstHealthWithLargeSettings)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
