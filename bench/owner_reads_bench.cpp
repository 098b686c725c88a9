// The owner's reads over a long history of answered asks, beside an agent's
// hook call: GET /v1/activity?limit=60 and POST /v1/learn/propose with 100
// and with 50,000 closed asks (the feed showing asked decisions), and an
// agent's hook call sent while the owner reads the feed back to back,
// beside the same call on an idle service.
//
// Goals: each read's median at 50,000 closed asks within 2x of its median
// at 100 (compare the two rows), and the agent's call during the reads
// within 2x of idle (ratio_during_to_idle). The same for an agent's call
// while the owner checks the whole chain of a long ledger.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace {

using korva::bench::read_text;

const std::string kAgentToken = "bench-agent-token";
constexpr int kReads = 40;
constexpr int kHookCalls = 40;

std::string write_call(const std::string& path) {
  return R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
         R"("tool_input":{"file_path":")" +
         path + R"(","content":"x"},"tool_use_id":"toolu_01"})";
}

std::string read_call() {
  return R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":"git status"},"tool_use_id":"toolu_02"})";
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A running korvad over the folder, killed at the end.
class Service {
 public:
  explicit Service(const std::filesystem::path& home) : home_(home), pid_(korva::bench::spawn_korvad(home)) {
    if (pid_ > 0) port_ = korva::bench::wait_for_korvad_port(home);
    if (port_ > 0) owner_ = read_text(home / "daemon.token");
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A killed service leaves its daemon.json; the next start must not be
    // taken for ready by it.
    std::error_code ignored;
    std::filesystem::remove(home_ / "daemon.json", ignored);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool ready() const { return port_ > 0 && !owner_.empty(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c;
  }
  const std::string& owner() const { return owner_; }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string owner_;
};

bool status_is(const httplib::Result& reply, int status) { return reply && reply->status == status; }

// `kHookCalls` agent hook calls one after the other, each timed; false
// when one fails.
bool time_hook_calls(const Service& service, std::vector<double>& out) {
  const httplib::Headers agent{{"x-korva-token", kAgentToken}};
  httplib::Client agent_client = service.client();
  for (int i = 0; i < kHookCalls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!status_is(agent_client.Post("/v1/hook/pre", agent, read_call(), "application/json"), 200)) return false;
    out.push_back(micros_since(start));
  }
  return true;
}

// Three asks made through the service, two of them answered, then `closed`
// more answered asks about the same action saved as the store saves them,
// made before the first.
bool make_history(const std::filesystem::path& home, int closed) {
  {
    Service service(home);
    if (!service.ready()) return false;
    httplib::Client client = service.client();
    const httplib::Headers agent{{"x-korva-token", kAgentToken}};
    const httplib::Headers owner{{"x-korva-token", service.owner()}};
    for (int i = 0; i < 3; ++i) {
      const auto reply = client.Post("/v1/hook/pre", agent, write_call("/home/ann/f" + std::to_string(i) + ".txt"),
                                     "application/json");
      if (!status_is(reply, 200) || reply->body.find("\"ask\"") == std::string::npos) return false;
    }
    if (!status_is(client.Post("/v1/asks/answer", owner, R"({"id":"A1","yes":true})", "application/json"), 200) ||
        !status_is(client.Post("/v1/asks/answer", owner, R"({"id":"A2","yes":false})", "application/json"), 200)) {
      return false;
    }
  }
  auto store = korva::open_asks_db(home / "asks.db");
  if (!store) return false;
  const korva::Ask* a2 = korva::find_ask(*store, "A2");
  if (a2 == nullptr) return false;
  korva::Ask ask = *a2;
  store->next_ask_number = closed + 10;
  auto tx = korva::SqliteTransaction::begin(store->db);
  if (!tx) return false;
  for (int i = 0; i < closed; ++i) {
    ask.id = "A" + std::to_string(i + 5);
    ask.created_ts = a2->created_ts - 1000 - i;
    ask.status = i % 2 == 0 ? korva::AskStatus::DeniedByUser : korva::AskStatus::Approved;
    if (!korva::put_ask(*store, ask)) return false;
  }
  return tx->commit().has_value();
}

void BM_OwnerReadsOverClosedAsks(benchmark::State& state) {
  const int closed = static_cast<int>(state.range(0));
  for (auto _ : state) {
    korva::bench::BenchDir dir("korva-bench-owner-reads");
    const std::filesystem::path& home = dir.path();
    if (!korva::bench::write_default_bench_data_folder(home, kAgentToken) || !make_history(home, closed)) {
      state.SkipWithError("the history of asks could not be made");
      return;
    }
    Service service(home);
    if (!service.ready()) {
      state.SkipWithError("korvad did not start");
      return;
    }
    httplib::Client client = service.client();
    const httplib::Headers owner{{"x-korva-token", service.owner()}};
    if (!status_is(client.Post("/v1/learn/start", owner, R"({"agent":"claude-code"})", "application/json"), 200)) {
      state.SkipWithError("learning could not be started");
      return;
    }
    std::vector<double> activity;
    std::vector<double> propose;
    for (int i = 0; i < kReads; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!status_is(client.Get("/v1/activity?limit=60", owner), 200)) {
        state.SkipWithError("GET /v1/activity failed");
        return;
      }
      activity.push_back(micros_since(start));
      start = std::chrono::steady_clock::now();
      if (!status_is(client.Post("/v1/learn/propose", owner, R"({"agent":"claude-code"})", "application/json"), 200)) {
        state.SkipWithError("POST /v1/learn/propose failed");
        return;
      }
      propose.push_back(micros_since(start));
    }
    std::vector<double> idle;
    if (!time_hook_calls(service, idle)) {
      state.SkipWithError("the agent's call failed");
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads_failed{0};
    std::thread reader([&] {
      httplib::Client owner_client = service.client();
      while (!stop.load()) {
        if (!status_is(owner_client.Get("/v1/activity?limit=60", owner), 200)) ++reads_failed;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> during;
    const bool answered = time_hook_calls(service, during);
    stop = true;
    reader.join();
    if (!answered || reads_failed.load() > 0) {
      state.SkipWithError("a call failed while the owner read the feed");
      return;
    }
    state.counters["closed_asks"] = closed;
    state.counters["activity_p50_us"] = median(activity);
    state.counters["propose_p50_us"] = median(propose);
    state.counters["hook_idle_p50_us"] = median(idle);
    state.counters["hook_during_reads_p50_us"] = median(during);
    state.counters["ratio_during_to_idle"] = median(idle) > 0 ? median(during) / median(idle) : 0;
  }
}
BENCHMARK(BM_OwnerReadsOverClosedAsks)->Arg(100)->Arg(50'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `entries` decisions appended to the folder's ledger, as the service
// appends them, in one transaction.
bool make_long_ledger(const std::filesystem::path& home, int entries) {
  auto log = korva::open_log_db(home / "log.db");
  if (!log || !log->exec("BEGIN")) return false;
  for (int i = 0; i < entries; ++i) {
    korva::Json body = korva::Json::object();
    body.set("action", "read");
    body.set("agent", "claude-code");
    body.set("outcome", "allow");
    body.set("path", "/home/ann/proj/f" + std::to_string(i) + ".txt");
    body.set("reason", "rule_allow");
    if (!korva::append_log_entry(*log, "decision", body, 1'700'000'000 + i)) return false;
  }
  return static_cast<bool>(log->exec("COMMIT"));
}

// The owner's check of the whole ledger chain over a long ledger, and an
// agent's hook call sent while the owner checks it back to back, beside the
// same call on an idle service. Goal: the call during the checks within 2x
// of idle (ratio_during_to_idle).
void BM_HookCallDuringTheLedgerCheck(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  for (auto _ : state) {
    korva::bench::BenchDir dir("korva-bench-owner-reads");
    const std::filesystem::path& home = dir.path();
    if (!korva::bench::write_default_bench_data_folder(home, kAgentToken) || !make_long_ledger(home, entries)) {
      state.SkipWithError("the ledger could not be made");
      return;
    }
    Service service(home);
    if (!service.ready()) {
      state.SkipWithError("korvad did not start");
      return;
    }
    const httplib::Headers owner{{"x-korva-token", service.owner()}};
    httplib::Client owner_client = service.client();
    auto start = std::chrono::steady_clock::now();
    const auto checked = owner_client.Get("/v1/proof/chain", owner);
    const double check_us = micros_since(start);
    if (!status_is(checked, 200) || checked->body.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("the chain check failed");
      return;
    }
    std::vector<double> idle;
    if (!time_hook_calls(service, idle)) {
      state.SkipWithError("the agent's call failed");
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> checks_failed{0};
    std::thread checker([&] {
      httplib::Client client = service.client();
      while (!stop.load()) {
        if (!status_is(client.Get("/v1/proof/chain", owner), 200)) ++checks_failed;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> during;
    const bool answered = time_hook_calls(service, during);
    stop = true;
    checker.join();
    if (!answered || checks_failed.load() > 0) {
      state.SkipWithError("a call failed while the owner checked the chain");
      return;
    }
    state.counters["entries"] = entries;
    state.counters["chain_check_ms"] = check_us / 1000;
    state.counters["hook_idle_p50_us"] = median(idle);
    state.counters["hook_during_checks_p50_us"] = median(during);
    state.counters["ratio_during_to_idle"] = median(idle) > 0 ? median(during) / median(idle) : 0;
  }
}
BENCHMARK(BM_HookCallDuringTheLedgerCheck)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
