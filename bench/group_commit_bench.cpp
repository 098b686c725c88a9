// The real korvad program under load and after a long history:
//
// - POST /v1/hook/pre round trips with 1, 4 and 16 agents calling at once,
//   each agent one call after another on its own keep-alive connection:
//   p50 and p99 in µs, decisions per second, and the syncs (fsync and
//   fdatasync, SQLite's included) the service made per 1,000 decisions,
//   counted by a preloaded library (bench/preload/sync_count.cpp);
// - a restart over a ledger of 1,000,000 entries: the time from starting the
//   program until it has published its port (time to listen), and its
//   resident memory once idle. The ledger is built in the set-up through
//   the ledger's own writer, in group commits of 10,000 entries.
//
// KORVA_BENCH_KORVAD names another korvad program to measure (an older
// build, for a before-and-after comparison); by default the one built with
// this benchmark is used.

#include <benchmark/benchmark.h>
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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"

extern char** environ;

namespace {

using namespace korva;
using korva::bench::read_text;

const std::string kAgentToken = "bench-agent-token";

std::string korvad_program() {
  const char* other = std::getenv("KORVA_BENCH_KORVAD");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(KORVA_KORVAD_BINARY);
}

// A private data folder with an owner key, signed rules (reading allowed,
// writing and sending asked, withdrawing never) and one registered agent.
class Folder {
 public:
  Folder() {
    if (home_.empty()) return;
    if (!korva::bench::write_default_bench_data_folder(home_, kAgentToken)) return;
    ready_ = true;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-group-bench"};
  const std::filesystem::path& home_ = dir_.path();
  bool ready_ = false;
};

// One korvad over a folder, with the sync counter preloaded.
class Service {
 public:
  Service(const std::filesystem::path& home, const std::filesystem::path& sync_log) : home_(home) {
    std::error_code ec;
    std::filesystem::remove(home / "daemon.json", ec);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view e(*entry);
      if (!e.starts_with("KORVA_") && !e.starts_with("LD_PRELOAD=")) environment.emplace_back(e);
    }
    environment.push_back("KORVA_HOME=" + home.string());
    environment.push_back("KORVA_BENCH_SYNC_LOG=" + sync_log.string());
    environment.push_back(std::string("LD_PRELOAD=") + KORVA_SYNC_COUNT_LIBRARY);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = korvad_program();
    std::string run = "run";
    std::vector<char*> argv = {program.data(), run.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    started_ = std::chrono::steady_clock::now();
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    // daemon.json is written once the listener is bound and the engine
    // opened: its appearance is the moment the service listens.
    for (int i = 0; i < 30'000 && port_ == 0; ++i) {
      if (const auto info = korva::read_daemon_info(home)) {
        port_ = info->port;
        listening_ = std::chrono::steady_clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  double listen_ms() const { return std::chrono::duration<double, std::milli>(listening_ - started_).count(); }

  // VmRSS of the service in KiB, 0 when it cannot be read.
  double rss_kib() const {
    const std::string status = read_text("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6);
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point listening_;
};

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string hook_body(int agent) {
  return R"({"session_id":"bench-)" + std::to_string(agent) +
         R"(","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":"git status --short && ls -la src"},"tool_use_id":"toolu_bench"})";
}

// `agents` agents call at once, each one call after another, until
// 4,000 decisions were answered in all (at least 400 each).
void BM_HookPreAgentsAtOnce(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  const int per_agent = std::max(400, 4000 / agents);
  Folder folder;
  if (!folder.ready()) {
    state.SkipWithError("data folder not prepared");
    return;
  }
  const std::filesystem::path sync_log = folder.home() / "bench-syncs";
  Service korvad(folder.home(), sync_log);
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  // Each agent's first call starts learning for it; it stays out of the
  // figures, like a warm-up.
  {
    httplib::Client client("127.0.0.1", korvad.port());
    auto reply = client.Post("/v1/hook/pre", headers, hook_body(0), "application/json");
    if (!reply || reply->status != 200) {
      state.SkipWithError("warm-up call failed");
      return;
    }
  }
  std::vector<double> micros;
  double seconds = 0;
  std::uintmax_t syncs = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(agents));
    const std::uintmax_t syncs_before = file_size_or_zero(sync_log);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int a = 0; a < agents; ++a) {
      threads.emplace_back([&, a] {
        httplib::Client client("127.0.0.1", korvad.port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        const std::string body = hook_body(a);
        std::vector<double>& mine = per_thread[static_cast<std::size_t>(a)];
        mine.reserve(static_cast<std::size_t>(per_agent));
        for (int i = 0; i < per_agent; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
          const auto t1 = std::chrono::steady_clock::now();
          if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
            failed = true;
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    syncs = file_size_or_zero(sync_log) - syncs_before;
    for (auto& v : per_thread) micros.insert(micros.end(), v.begin(), v.end());
  }
  if (failed) {
    state.SkipWithError("POST /v1/hook/pre did not allow");
    return;
  }
  std::sort(micros.begin(), micros.end());
  const double decisions = static_cast<double>(micros.size());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  state.counters["decisions_per_s"] = seconds > 0 ? decisions / seconds : 0;
  state.counters["syncs_per_1000"] = decisions > 0 ? static_cast<double>(syncs) * 1000.0 / decisions : 0;
}
BENCHMARK(BM_HookPreAgentsAtOnce)->ArgName("agents")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime();

// A decision body of the size the engine writes.
Json history_body(std::int64_t i) {
  Json body = Json::object();
  body.set("agent", "claude-code");
  body.set("tool", "Bash");
  body.set("action", "read");
  body.set("service", "shell");
  body.set("outcome", Json(Json::Object{{"kind", Json("allow")}}));
  body.set("reason", "RuleAllow");
  body.set("rule", "base.read");
  body.set("tier", "low");
  body.set("action_hash", sha256_hex(std::to_string(i)));
  body.set("decisive_values", static_cast<std::int64_t>(1));
  return body;
}

// Restarts over a ledger of `entries` decisions: the best time to listen
// of three starts, and the resident memory of the idle service after each.
void BM_RestartOverLongLedger(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  Folder folder;
  if (!folder.ready()) {
    state.SkipWithError("data folder not prepared");
    return;
  }
  {
    auto log = open_log_db(folder.home() / "log.db");
    if (!log) {
      state.SkipWithError("log.db did not open");
      return;
    }
    constexpr std::int64_t kPerCommit = 10'000;
    for (std::int64_t done = 0; done < entries;) {
      LogGroup group(*log);
      for (std::int64_t i = 0; i < kPerCommit && done < entries; ++i, ++done) {
        if (!append_log_entry(*log, "decision", history_body(done), 1'700'000'000 + done)) {
          state.SkipWithError("building the ledger failed");
          return;
        }
      }
      if (!group.commit()) {
        state.SkipWithError("building the ledger failed");
        return;
      }
    }
  }
  const std::filesystem::path sync_log = folder.home() / "bench-syncs";
  double best_listen_ms = 0;
  double worst_idle_rss = 0;
  double best_idle_rss = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      Service korvad(folder.home(), sync_log);
      if (korvad.port() == 0) {
        state.SkipWithError("korvad did not start");
        return;
      }
      // One call, then a quiet second: the service is idle.
      httplib::Client client("127.0.0.1", korvad.port());
      const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
      (void)client.Post("/v1/hook/pre", headers, hook_body(0), "application/json");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double rss = korvad.rss_kib();
      best_listen_ms = round == 0 ? korvad.listen_ms() : std::min(best_listen_ms, korvad.listen_ms());
      best_idle_rss = round == 0 ? rss : std::min(best_idle_rss, rss);
      worst_idle_rss = std::max(worst_idle_rss, rss);
    }
  }
  state.counters["listen_ms_best"] = best_listen_ms;
  state.counters["idle_rss_mib_best"] = best_idle_rss / 1024.0;
  state.counters["idle_rss_mib_worst"] = worst_idle_rss / 1024.0;
  state.counters["log_db_mib"] =
      static_cast<double>(file_size_or_zero(folder.home() / "log.db") + file_size_or_zero(folder.home() / "log.db-wal")) /
      (1024.0 * 1024.0);
}
BENCHMARK(BM_RestartOverLongLedger)->ArgName("entries")->Arg(1'000'000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
