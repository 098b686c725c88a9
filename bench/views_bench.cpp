// The person's views on the real korvad program over loopback, against a
// log.db of 100,000 entries of which 20,000 are decisions of the current
// week (the rest are older decisions and read notes):
//
// - GET /v1/overview, which the tray polls every two seconds while no hook
//   is served, and whose week counts read every entry of the week;
// - GET /v1/activity?limit=500, which reads the newest 1,500 entries.
//
// Reports the median and 99th-percentile round trip in microseconds over
// one keep-alive connection.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KORVA_PROFILE_FROM_HERE() CALLGRIND_START_INSTRUMENTATION
#else
#define KORVA_PROFILE_FROM_HERE() ((void)0)
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/signed_rules.hpp"

namespace {

using namespace korva;
using korva::bench::read_text;

constexpr std::int64_t kEntries = 100'000;
constexpr std::int64_t kWeekDecisions = 20'000;
// The week's decisions are spread over the last five and a half days, so
// every one of them falls inside the overview's seven days.
constexpr std::int64_t kWeekSpacingSecs = 24;
constexpr std::int64_t kOldSpacingSecs = 30;

Json decision_body(std::int64_t i, std::string_view outcome) {
  Json body = Json::object();
  body.set("agent", i % 3 == 0 ? "claude-code" : "mcp:cursor");
  body.set("tool", "Bash");
  body.set("action", "read");
  body.set("service", "shell");
  body.set("outcome", Json(Json::Object{{"kind", Json(outcome)}}));
  body.set("reason", "RuleAllow");
  body.set("rule", "base.read");
  body.set("tier", "low");
  body.set("action_hash", sha256_hex(std::to_string(i)));
  body.set("decisive_values", static_cast<std::int64_t>(1));
  return body;
}

// Fills log with the long ledger: the older entries first, then the week's
// decisions, the newest of them at now.
bool append_long_ledger(SqliteDb& log, std::int64_t now) {
  const std::int64_t week_first = now - kWeekDecisions * kWeekSpacingSecs;
  const std::int64_t old_first = week_first - 8 * 86'400 - (kEntries - kWeekDecisions) * kOldSpacingSecs;
  constexpr std::int64_t kPerCommit = 10'000;
  const Json note = Json(Json::Object{{"path", Json("/home/ann/proj/src/main.rs")}});
  for (std::int64_t done = 0; done < kEntries;) {
    LogGroup group(log);
    for (std::int64_t i = 0; i < kPerCommit && done < kEntries; ++i, ++done) {
      const std::int64_t old = kEntries - kWeekDecisions;
      LogResult<LogEntry> appended =
          done < old ? (done % 2 == 0 ? append_log_entry(log, "decision", decision_body(done, "allow"),
                                                         old_first + done * kOldSpacingSecs)
                                      : append_log_entry(log, "read-observed", note,
                                                         old_first + done * kOldSpacingSecs))
                     : append_log_entry(log, "decision", decision_body(done, done % 5 == 0 ? "deny" : "allow"),
                                        week_first + (done - old) * kWeekSpacingSecs);
      if (!appended) return false;
    }
    if (!group.commit()) return false;
  }
  return true;
}

// The data folder and the running service, built once for both views.
class ViewsService {
 public:
  ViewsService() {
    if (home_.empty()) return;
    if (!prepare()) return;
    pid_ = korva::bench::spawn_korvad(home_);
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(home_);
    token_ = read_text(home_ / "daemon.token");
  }
  ~ViewsService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ViewsService(const ViewsService&) = delete;
  ViewsService& operator=(const ViewsService&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  bool prepare() {
    const std::vector<korva::bench::BenchRule> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                                       {"base.send", ActionKind::Send, Mode::Ask}};
    RuleSet rules = korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows));
    if (!korva::bench::write_bench_signed_rules(home_, std::move(rules), korva::bench::kBenchSignedAt)) return false;
    auto log = open_log_db(home_ / "log.db");
    if (!log) return false;

    return append_long_ledger(*log, static_cast<std::int64_t>(std::time(nullptr)));
  }

  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-views-bench"};
  const std::filesystem::path& home_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

ViewsService& service() {
  static ViewsService instance;
  return instance;
}

void get_view(benchmark::State& state, const char* target) {
  ViewsService& korvad = service();
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"x-korva-token", korvad.token()}};
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Get(target, headers);
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      // /health says why the rules or a store did not load.
      auto health = client.Get("/health", headers);
      static std::string why;
      why = "the view did not answer 200: " + (reply ? reply->body : std::string()) + " " +
            (health ? health->body : std::string());
      state.SkipWithError(why.c_str());
      return;
    }
    bytes = reply->body.size();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_OverviewOverLongLedger(benchmark::State& state) { get_view(state, "/v1/overview"); }
BENCHMARK(BM_OverviewOverLongLedger)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ActivityOverLongLedger(benchmark::State& state) { get_view(state, "/v1/activity?limit=500"); }
BENCHMARK(BM_ActivityOverLongLedger)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);


// The overview itself, without the service around it: the same ledger, an
// empty rule set and no asks, so a profiler sees only the report's own work.
void BM_OverviewJsonOverLongLedger(benchmark::State& state) {
  const korva::bench::BenchDir dir("korva-overview-bench");
  const std::filesystem::path& folder = dir.path();
  if (folder.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto log = open_log_db(folder / "log.db");
  auto asks = open_asks_db(folder / "asks.db");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (!log || !asks || !append_long_ledger(*log, now)) {
    state.SkipWithError("the ledger could not be made");
    return;
  }
  const RuleSet rules;
  std::size_t bytes = 0;
  // Under callgrind --instr-atstart=no only the reports are measured, not
  // the making of the ledger.
  KORVA_PROFILE_FROM_HERE();
  for (auto _ : state) {
    const Json report = overview_json(EngineView{rules, folder, *log, *asks}, now, 0);
    bytes = canonical_json(report).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OverviewJsonOverLongLedger)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
