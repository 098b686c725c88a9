// POST /v1/hook/pre against the real korvad program with 1, 4 and 16 agents
// calling at once: Claude Code sessions of the registered claude-code agent
// (its token, as the hook bridge sends it), each one call after another on
// its own keep-alive connection, with the body Claude Code sends before a
// Bash command that the rules allow (a read). Reports p50 and p99 in µs and
// decisions per second.
//
// It also reports the system calls the service makes per hook call. They
// are counted by strace: after the timed round, `strace -c -f -p PID`
// attaches to every thread of the service, a shorter round of the same
// calls runs, and strace's summary is read back (the total and, since they
// are the hand-off's cost, poll, futex, getsockname and getpeername on
// their own). strace slows the service down, so the counted round is never
// the timed one. Without strace on the machine the counts are left out.
//
// The goal is a p99 of at most 5 ms with 16 agents on four cores: run it
// as `taskset -c 0-3 build/release/bench/korva-bench
// --benchmark_filter=HookPreConcurrency` (the service inherits the
// pinning).
//
// KORVA_BENCH_KORVAD names another korvad program to measure (an older
// build, for a before-and-after comparison).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"

extern char** environ;

namespace {

using namespace korva;
using korva::bench::read_text;

const std::string kAgentToken = "bench-concurrency-agent-token";

std::string korvad_program() {
  const char* other = std::getenv("KORVA_BENCH_KORVAD");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(KORVA_KORVAD_BINARY);
}

// A process started with posix_spawn, its output thrown away; killed when
// the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::vector<std::string> environment) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the process to end with this signal and waits for it.
  void end_with(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> environment_with(const std::filesystem::path& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (!e.starts_with("KORVA_")) environment.emplace_back(e);
  }
  environment.push_back("KORVA_HOME=" + home.string());
  return environment;
}

// The body Claude Code sends before it runs a Bash command.
std::string hook_body(int agent) {
  return R"({"session_id":"9f1c2b7e-bench-)" + std::to_string(agent) +
         R"(","transcript_path":"/home/ann/.claude/projects/-home-ann-proj/9f1c2b7e.jsonl",)"
         R"("cwd":"/home/ann/proj","permission_mode":"default","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Bash","tool_input":{"command":"git status --short",)"
         R"("description":"Show working tree status"},"tool_use_id":"toolu_01Bench)" +
         std::to_string(agent) + R"("})";
}

bool allowed(const httplib::Result& reply) {
  return reply && reply->status == 200 && reply->body.find(R"("outcome":"allow")") != std::string::npos;
}

// `agents` agents, each `calls` calls one after another; the latency of
// each call in µs, or none when a call was not allowed.
std::optional<std::vector<double>> run_round(int port, int agents, int calls) {
  std::vector<std::vector<double>> per_agent(static_cast<std::size_t>(agents));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int a = 0; a < agents; ++a) {
    threads.emplace_back([&, a] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
      const std::string body = hook_body(a);
      std::vector<double>& mine = per_agent[static_cast<std::size_t>(a)];
      mine.reserve(static_cast<std::size_t>(calls));
      for (int i = 0; i < calls && !failed; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
        const auto t1 = std::chrono::steady_clock::now();
        if (!allowed(reply)) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return std::nullopt;
  std::vector<double> all;
  for (auto& v : per_agent) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// Whether every thread of the process has a tracer.
bool every_thread_traced(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool all = true;
  int seen = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ++seen;
    const std::string status = read_text(tasks + "/" + entry->d_name + "/status");
    const auto at = status.find("TracerPid:");
    if (at == std::string::npos || std::atoi(status.c_str() + at + 10) == 0) all = false;
  }
  ::closedir(dir);
  return all && seen > 0;
}

// The calls column of strace's summary by system call name ("total"
// included).
std::map<std::string, double> strace_counts(const std::string& summary) {
  std::map<std::string, double> counts;
  std::istringstream lines(summary);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time seconds usecs/call calls [errors] syscall"
    if (w.size() < 5 || w[0].empty() || (w[0][0] < '0' || w[0][0] > '9')) continue;
    counts[w.back()] = std::atof(w[3].c_str());
  }
  return counts;
}

bool strace_available() { return ::access("/usr/bin/strace", X_OK) == 0; }

void BM_HookPreConcurrency(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  const int per_agent = std::max(300, 4800 / agents);
  const int counted_per_agent = std::max(50, 800 / agents);
  korva::bench::BenchDir dir{"korva-concurrency-bench"};
  const std::filesystem::path& home = dir.path();
  const std::vector<Rec> registered = {
      Rec{"claude-code", sha256_hex(kAgentToken), korva::bench::kBenchSignedAt, true}};
  const auto rows = korva::bench::default_bench_rules();
  if (home.empty() ||
      !korva::bench::write_bench_data_folder(home, korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows)),
                                             korva::bench::kBenchSignedAt, registered)) {
    state.SkipWithError("data folder not prepared");
    return;
  }
  Child korvad({korvad_program(), "run"}, environment_with(home));
  const int port = korvad.pid() > 0 ? korva::bench::wait_for_korvad_port(home) : 0;
  if (port == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  // Each session's first call is a warm-up, outside the figures.
  for (int a = 0; a < agents; ++a) {
    httplib::Client client("127.0.0.1", port);
    if (!allowed(client.Post("/v1/hook/pre", {{"x-korva-token", kAgentToken}}, hook_body(a),
                             "application/json"))) {
      state.SkipWithError("warm-up call was not allowed");
      return;
    }
  }
  std::vector<double> micros;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto round = run_round(port, agents, per_agent);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!round) {
      state.SkipWithError("POST /v1/hook/pre was not allowed");
      return;
    }
    micros = std::move(*round);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  state.counters["decisions_per_s"] = seconds > 0 ? static_cast<double>(micros.size()) / seconds : 0;

  if (!strace_available()) return;
  const std::filesystem::path summary = home / "strace-summary";
  Child strace({"/usr/bin/strace", "-c", "-f", "-q", "-o", summary.string(), "-p", std::to_string(korvad.pid())},
               environment_with(home));
  for (int i = 0; i < 5000 && !every_thread_traced(korvad.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!every_thread_traced(korvad.pid())) return;
  const bool counted = run_round(port, agents, counted_per_agent).has_value();
  strace.end_with(SIGINT);
  if (!counted) return;
  const auto counts = strace_counts(read_text(summary));
  const double calls = static_cast<double>(agents * counted_per_agent);
  auto per_call = [&](const std::string& name) {
    const auto it = counts.find(name);
    return it == counts.end() ? 0.0 : it->second / calls;
  };
  state.counters["syscalls_per_call"] = per_call("total");
  state.counters["poll_per_call"] = per_call("poll") + per_call("ppoll") + per_call("select");
  state.counters["futex_per_call"] = per_call("futex");
  state.counters["sockname_per_call"] = per_call("getsockname") + per_call("getpeername");
}
BENCHMARK(BM_HookPreConcurrency)->ArgName("agents")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime();

}  // namespace
