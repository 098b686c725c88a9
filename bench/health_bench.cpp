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

extern char** environ;

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One korvad for the whole run, on a private data folder.
class BenchService {
 public:
  BenchService() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korva-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    home_ = pattern;

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("KORVA_")) environment.emplace_back(*entry);
    }
    environment.push_back("KORVA_HOME=" + home_.string());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KORVA_KORVAD_BINARY;
    std::string run = "run";
    std::vector<char*> argv = {program.data(), run.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;

    // Start-up takes a moment; daemon.json appears once the port is bound.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      unsigned port = 0;
      if (std::sscanf(read_text(home_ / "daemon.json").c_str(), "{\"pid\":%*d,\"port\":%u}", &port) == 1) {
        port_ = static_cast<int>(port);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    token_ = read_text(home_ / "daemon.token");
  }

  ~BenchService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path home_;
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
