// The real korvad program killed with SIGKILL again and again while it
// works: 16 agents call the pre-hook (reads allowed, removals allowed with
// a lasting effect, writes asked), report what they read and the effects
// they caused, an answerer says yes to every ask it finds, and busy threads
// load every core. Half of the kills are aimed: the ledger's writer is held
// just before its commit (the service's test hook) for a moment before the
// kill, so the kill lands after the other stores were written and before
// the entries are durable.
//
// After each kill the service is started again over the same folder and
// must serve. The figures: kills, restarts that opened the engine (all of
// them must), recoveries korvad.log named, stores reported damaged (must be
// 0), replies heard whose entry was missing or had another outcome (must be
// 0), answers replied 200 that did not read back as approved (must be 0),
// chains that did not check out (must be 0), and the time from start to
// serving again.
//
// Every loop is bounded in count and in time, and everything talks only to
// 127.0.0.1. KORVA_BENCH_KORVAD names another korvad program to measure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"

extern char** environ;

namespace {

using namespace korva;
using korva::bench::read_text;

constexpr int kAgents = 16;
constexpr int kKillsPerRun = 26;
// No run takes longer than this, whatever happens.
constexpr auto kRunLimit = std::chrono::minutes(6);

std::string korvad_program() {
  const char* other = std::getenv("KORVA_BENCH_KORVAD");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(KORVA_KORVAD_BINARY);
}

// korvad over the folder with the writer's hold file named; -1 when it did
// not start.
pid_t spawn(const std::filesystem::path& home, const std::filesystem::path& hold) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KORVA_")) environment.emplace_back(*entry);
  }
  environment.push_back("KORVA_HOME=" + home.string());
  environment.push_back("KORVA_TEST_HOLD_LEDGER_COMMIT=" + hold.string());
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
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string mcp_call(int agent, std::string_view tool, const std::string& input) {
  return R"({"connector":"mcp","agent":"mcp:a-)" + std::to_string(agent) +
         R"(","session_id":"s","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")" +
         std::string(tool) + R"(","tool_input":)" + input + R"(,"tool_use_id":"toolu_b"})";
}

// One agent's call: what it sent and, when a reply was heard, its outcome.
struct Call {
  std::string outcome;  // empty: no reply heard
};

struct Figures {
  std::atomic<long> kills{0}, engine_opened{0}, recoveries{0}, damaged{0}, heard{0}, heard_missing{0},
      answers{0}, answers_lost{0}, chains_broken{0};
  std::vector<double> restart_ms;
};

// The outcome kinds of each agent's decisions in the ledger, in order.
std::map<std::string, std::vector<std::string>> decisions_by_agent(const std::filesystem::path& home,
                                                                   bool& chain_ok) {
  std::map<std::string, std::vector<std::string>> out;
  chain_ok = false;
  auto db = SqliteDb::open(home / "log.db");
  if (!db) return out;
  auto all = read_all_log_entries(*db);
  if (!all) return out;
  chain_ok = check_log_chain(*all).has_value();
  for (const LogEntry& e : *all) {
    if (e.kind != "decision") continue;
    const Json body = parse_json(e.body).value_or(Json());
    const Json* outcome = body.find("outcome");
    out[std::string(json_str_ref(body, "agent"))].emplace_back(outcome ? json_str_ref(*outcome, "kind") : "?");
  }
  return out;
}

// Every reply heard must be among the agent's decisions, in the order
// heard: the decisions hold the heard ones and at most the calls that were
// in flight at a kill.
long missing_heard(const std::vector<Call>& calls, const std::vector<std::string>& stored) {
  long missing = 0;
  std::size_t at = 0;
  for (const Call& call : calls) {
    if (call.outcome.empty()) continue;
    while (at < stored.size() && stored[at] != call.outcome) ++at;
    if (at == stored.size()) {
      ++missing;
      continue;
    }
    ++at;
  }
  return missing;
}

class Load {
 public:
  Load() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        // Below the service and the agents, but always ready to run.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 100000; ++i) x = x + static_cast<std::uint64_t>(i);
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One run: a fresh folder, kKillsPerRun kills.
void one_run(Figures& figures, std::mt19937& random) {
  korva::bench::BenchDir dir("korva-crash-loop");
  const std::filesystem::path& home = dir.path();
  const std::vector<korva::bench::BenchRule> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                                     {"base.write", ActionKind::Write, Mode::Ask},
                                                     {"base.delete", ActionKind::Delete, Mode::Allow}};
  if (!korva::bench::write_bench_data_folder(home, korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows)),
                                             korva::bench::kBenchSignedAt, {})) {
    return;
  }
  const std::filesystem::path hold = home / "hold-ledger-commit";
  std::vector<std::vector<Call>> calls(kAgents);
  std::vector<std::string> answered;
  const auto run_end = std::chrono::steady_clock::now() + kRunLimit;

  for (int kill = 0; kill < kKillsPerRun && std::chrono::steady_clock::now() < run_end; ++kill) {
    std::error_code ec;
    std::filesystem::remove(home / "daemon.json", ec);
    std::filesystem::remove(hold, ec);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn(home, hold);
    if (pid <= 0) return;
    const int port = korva::bench::wait_for_korvad_port(home);
    const std::string owner = read_text(home / "daemon.token");
    bool serving = false;
    if (port != 0) {
      httplib::Client client("127.0.0.1", port);
      auto health = client.Get("/health", httplib::Headers{{"x-korva-token", owner}});
      serving = health && health->status == 200;
      if (health && health->body.find(R"("damaged")") != std::string::npos) ++figures.damaged;
      if (health && health->body.find(R"("status":"ok")") != std::string::npos && serving) ++figures.engine_opened;
    }
    figures.restart_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

    // Answers given before this start read back as given.
    if (serving) {
      httplib::Client client("127.0.0.1", port);
      for (const std::string& id : answered) {
        auto poll = client.Get("/v1/asks/poll?id=" + id, httplib::Headers{{"x-korva-token", owner}});
        if (!poll || poll->body.find(R"("state":"approved")") == std::string::npos) ++figures.answers_lost;
      }
    }

    std::atomic<bool> stop{false};
    std::mutex answered_mutex;
    std::vector<std::thread> workers;
    for (int a = 0; a < kAgents && serving; ++a) {
      workers.emplace_back([&, a] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(30, 0);
        const httplib::Headers headers{{"x-korva-token", owner}};
        for (int n = 0; !stop.load() && n < 100000; ++n) {
          const int k = static_cast<int>(calls[a].size());
          const int pick = k % 5;
          const std::string path = "/home/ann/proj/f" + std::to_string(k);
          std::string body;
          if (pick == 0 || pick == 2) {
            body = mcp_call(a, "Read", R"({"file_path":")" + path + R"("})");
          } else if (pick == 1) {
            body = mcp_call(a, "Bash", R"({"command":"rm -rf build)" + std::to_string(k) + R"("})");
          } else if (pick == 3) {
            body = mcp_call(a, "Write", R"({"file_path":")" + path + R"(","content":"x"})");
          } else {
            // What the agent read, and an effect it caused.
            const std::string read = R"({"connector":"mcp","agent":"mcp:a-)" + std::to_string(a) +
                                     R"(","session_id":"s","hook_event_name":"PostToolUse","tool_name":"WebFetch",)"
                                     R"("tool_input":{"url":"https://x.test/)" +
                                     std::to_string(k) + R"("},"tool_response":"mail bob)" + std::to_string(k) +
                                     R"(@example.com"})";
            if (!client.Post("/v1/hook/post", headers, read, "application/json")) return;
            const std::string effect = R"({"effect":"lasting","agent":"mcp:a-)" + std::to_string(a) +
                                       R"(","service":"svc","handle":"h-)" + std::to_string(k) + R"("})";
            if (!client.Post("/v1/hook/effect", headers, effect, "application/json")) return;
            body = mcp_call(a, "Read", R"({"file_path":")" + path + R"(x"})");
          }
          calls[a].push_back(Call{});
          auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
          if (!reply || reply->status != 200) return;
          const Json parsed = parse_json(reply->body).value_or(Json());
          calls[a].back().outcome = std::string(json_str_ref(parsed, "outcome"));
          ++figures.heard;
        }
      });
    }
    if (serving) {
      // The answerer: yes to every open ask it finds.
      workers.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const httplib::Headers headers{{"x-korva-token", owner}};
        while (!stop.load()) {
          auto list = client.Get("/v1/asks", headers);
          if (!list || list->status != 200) return;
          const Json parsed = parse_json(list->body).value_or(Json());
          const Json* asks = parsed.find("asks");
          if (asks == nullptr || !asks->is_array()) return;
          for (const Json& item : asks->as_array()) {
            const std::string id(json_str_ref(item, "id"));
            auto yes = client.Post("/v1/asks/answer", headers, R"({"id":")" + id + R"(","yes":true})",
                                   "application/json");
            if (!yes) return;
            if (yes->status == 200) {
              std::lock_guard lock(answered_mutex);
              answered.push_back(id);
              ++figures.answers;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    // A random moment; every other kill first holds the writer before its
    // commit for a moment, so the kill lands in the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(random)));
    if (kill % 2 == 1) {
      korva::write_file_atomic(hold, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(random)));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ++figures.kills;
    stop = true;
    for (std::thread& t : workers) t.join();

    bool chain_ok = false;
    const auto stored = decisions_by_agent(home, chain_ok);
    if (!chain_ok) ++figures.chains_broken;
    for (int a = 0; a < kAgents; ++a) {
      const auto found = stored.find("mcp:a-" + std::to_string(a));
      static const std::vector<std::string> kNone;
      figures.heard_missing += missing_heard(calls[a], found == stored.end() ? kNone : found->second);
    }
  }
  // korvad.log names each recovery once.
  const std::string log = read_text(log_file_path(home));
  for (std::size_t at = log.find("recovered from a crash"); at != std::string::npos;
       at = log.find("recovered from a crash", at + 1)) {
    ++figures.recoveries;
  }
  for (std::size_t at = log.find("damaged"); at != std::string::npos; at = log.find("damaged", at + 1)) {
    ++figures.damaged;
  }
}

// Runs of kKillsPerRun kills each, over a fresh folder per run.
void BM_KillNineUnderLoad(benchmark::State& state) {
  Figures figures;
  std::mt19937 random(20261216);
  Load load;
  for (auto _ : state) one_run(figures, random);
  std::sort(figures.restart_ms.begin(), figures.restart_ms.end());
  const auto& ms = figures.restart_ms;
  state.counters["kills"] = static_cast<double>(figures.kills.load());
  state.counters["engine_opened"] = static_cast<double>(figures.engine_opened.load());
  state.counters["recoveries_named"] = static_cast<double>(figures.recoveries.load());
  state.counters["damaged"] = static_cast<double>(figures.damaged.load());
  state.counters["replies_heard"] = static_cast<double>(figures.heard.load());
  state.counters["heard_without_entry"] = static_cast<double>(figures.heard_missing.load());
  state.counters["answers_200"] = static_cast<double>(figures.answers.load());
  state.counters["answers_lost"] = static_cast<double>(figures.answers_lost.load());
  state.counters["chains_broken"] = static_cast<double>(figures.chains_broken.load());
  state.counters["restart_ms_p50"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["restart_ms_max"] = ms.empty() ? 0 : ms.back();
  if (figures.damaged > 0 || figures.heard_missing > 0 || figures.answers_lost > 0 || figures.chains_broken > 0 ||
      figures.engine_opened < figures.kills) {
    state.SkipWithError("a crash was not recovered as one (see the counters)");
  }
}
BENCHMARK(BM_KillNineUnderLoad)->Iterations(8)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
