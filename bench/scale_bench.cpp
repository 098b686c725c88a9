// How the decision for a typical shell call grows with a person's history.
//
// Each case builds a data folder as a year of use would leave it, opens the
// engine over it and times engine_decide for the same Bash call:
//   empty            nothing but the owner, the rules and one agent;
//   closed_asks      10,000 answered asks in asks.db;
//   reservations     100,000 spend reservations over the past year;
//   rules            10,000 rules beside the ones that decide the call;
//   ledger           a hash-chained ledger of KORVA_BENCH_LEDGER_ENTRIES
//                    entries (1,000,000 unless set).
// Every case writes its decision entries to the real log.db, with the sync of
// the engine's own files turned off, so the figure is the judging and the
// ledger insert, not the disk. Each decision is timed on the wall clock and
// on the thread's CPU clock: on a busy machine the CPU figure is the steadier
// one. Setting a case up is not timed; each runs a fixed number of decisions
// once, so a slow set-up is paid only once.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/action/agent_registry.hpp"
#include "core/engine/ask.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/signed_rules.hpp"
#include "core/policy/spend.hpp"

namespace {

using namespace korva;

// Noon UTC on 2026-01-01 plus a little: the time of every timed decision.
constexpr std::int64_t kNow = 1'767'268'800 + 12 * 3600;
constexpr std::int64_t kYear = 365 * 86400;
constexpr int kDecisions = 2000;

enum class History { Empty, ClosedAsks, Reservations, Rules, Ledger };

std::int64_t ledger_entries() {
  if (const char* text = std::getenv("KORVA_BENCH_LEDGER_ENTRIES")) {
    const long long n = std::atoll(text);
    if (n > 0) return n;
  }
  return 1'000'000;
}

Rule simple_rule(std::string id, ActionKind action, Mode mode) {
  Rule rule;
  rule.id = std::move(id);
  rule.action = action;
  rule.mode = mode;
  return rule;
}

// A private data folder with an owner key, signed rules and one agent, and
// the history of the case.
class ScaleFolder {
 public:
  explicit ScaleFolder(History history) {
    if (home_.empty()) return;
    const std::vector<korva::bench::BenchRule> rows = korva::bench::default_bench_rules();
    Layer base = korva::bench::bench_base_layer(rows);
    if (history == History::Rules) {
      // Rules about other services, as many connectors and payees would
      // leave behind; none of them decides a shell read.
      for (int i = 0; i < 10000; ++i) {
        Rule rule = simple_rule("base.svc" + std::to_string(i), i % 2 ? ActionKind::Send : ActionKind::Pay,
                                i % 3 ? Mode::Ask : Mode::Allow);
        rule.service = "service-" + std::to_string(i);
        if (i % 3 == 0) rule.conditions.max_amount_per_day = 1000 + i;
        base.rules.push_back(std::move(rule));
      }
    }
    const std::vector<Rec> agents = {Rec{"claude-code", sha256_hex(std::string_view("bench-token")), kNow - kYear,
                                         true}};
    if (!korva::bench::write_bench_data_folder(home_, korva::bench::bench_rule_set(std::move(base), 10), kNow - kYear,
                                               agents)) {
      return;
    }

    switch (history) {
      case History::Empty:
      case History::Rules: ready_ = true; break;
      case History::ClosedAsks: ready_ = add_closed_asks(10000); break;
      case History::Reservations: ready_ = add_reservations(100000); break;
      case History::Ledger: ready_ = add_ledger_entries(ledger_entries()); break;
    }
  }
  ScaleFolder(const ScaleFolder&) = delete;
  ScaleFolder& operator=(const ScaleFolder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  bool add_closed_asks(int count) {
    auto db = SqliteDb::open(home_ / kAsksDbFile);
    if (!db || !db->exec("CREATE TABLE IF NOT EXISTS asks(id TEXT PRIMARY KEY, json TEXT NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS q_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                         "BEGIN")) {
      return false;
    }
    constexpr AskStatus kClosed[] = {AskStatus::Approved, AskStatus::DeniedByUser, AskStatus::Superseded};
    for (int i = 1; i <= count; ++i) {
      Ask ask;
      ask.id = "A" + std::to_string(i);
      ask.request.agent_id = i % 4 ? "claude-code" : "codex";
      ask.request.action = i % 2 ? ActionKind::Write : ActionKind::Send;
      ask.request.service = i % 2 ? "fs" : "mail";
      ask.request.scope = "/home/ann/proj/file" + std::to_string(i % 500);
      ask.request.now_unix = kNow - kYear + static_cast<std::int64_t>(i) * (kYear / count);
      ask.action_hash = sha256_hex(std::string_view(ask.id));
      ask.created_ts = ask.request.now_unix;
      ask.surface_at_ts = ask.created_ts;
      ask.status = kClosed[i % 3];
      ask.answered_ts = ask.created_ts + 30;
      ask.shown = Shown{"Write", "Write /home/ann/proj/file" + std::to_string(i % 500), "/home/ann/proj"};
      auto insert = db->prepare("INSERT INTO asks(id,json) VALUES(?1,?2)");
      if (!insert || !insert->bind(1, std::string_view(ask.id)) || !insert->bind(2, std::string_view(ask_json(ask))) ||
          !insert->run()) {
        return false;
      }
    }
    auto next = db->prepare("INSERT INTO q_meta(k,v) VALUES('next',?1)");
    if (!next || !next->bind(1, std::string_view(std::to_string(count + 1))) || !next->run()) return false;
    return db->exec("COMMIT").has_value();
  }

  bool add_reservations(int count) {
    // The store creates its own table (and whatever it keeps beside it).
    if (!open_spend_ledger(home_ / kLedgerDbFile)) return false;
    auto db = SqliteDb::open(home_ / kLedgerDbFile);
    if (!db || !db->exec("BEGIN")) return false;
    for (int i = 0; i < count; ++i) {
      auto insert = db->prepare(
          "INSERT INTO reservations (agent, vendor, cents, ts, state) VALUES (?1, ?2, ?3, ?4, 'committed')");
      const std::int64_t ts = kNow - kYear + static_cast<std::int64_t>(i) * (kYear / count);
      if (!insert || !insert->bind(1, std::string_view("claude-code")) ||
          !insert->bind(2, std::string_view("shop-" + std::to_string(i % 50))) || !insert->bind(3, 100 + i % 900) ||
          !insert->bind(4, ts) || !insert->run()) {
        return false;
      }
    }
    return db->exec("COMMIT").has_value();
  }

  // Entries chained exactly as append_log_entry chains them, written in one
  // transaction after the rules' own entries.
  bool add_ledger_entries(std::int64_t count) {
    auto db = open_log_db(home_ / "log.db");
    if (!db || !db->exec("PRAGMA synchronous=OFF")) return false;
    std::int64_t seq = 0;
    std::string prev;
    {
      auto last = db->prepare("SELECT seq, hash FROM log_entries ORDER BY seq DESC LIMIT 1");
      if (!last) return false;
      auto row = last->step();
      if (!row) return false;
      if (*row) {
        seq = last->column_int64(0).value_or(0);
        prev = last->column_text(1).value_or("");
      } else {
        prev = std::string(kZeroHash);
      }
    }
    if (!db->exec("BEGIN")) return false;
    for (std::int64_t i = 0; i < count; ++i) {
      ++seq;
      const std::int64_t ts = kNow - kYear + i * kYear / count;
      Json body = Json::object();
      body.set("agent", "claude-code");
      body.set("tool", "Bash");
      body.set("action", "read");
      body.set("service", "shell");
      body.set("outcome", "allow");
      body.set("reason", "rule_allow");
      body.set("rule", "base.read");
      const std::string text = canonical_json(body);
      const std::string hash = log_entry_hash(seq, ts, "decision", text, prev);
      auto insert = db->prepare(
          "INSERT INTO log_entries(seq, ts, kind, body, prev_hash, hash) VALUES (?1,?2,?3,?4,?5,?6)");
      if (!insert || !insert->bind(1, seq) || !insert->bind(2, ts) || !insert->bind(3, std::string_view("decision")) ||
          !insert->bind(4, std::string_view(text)) || !insert->bind(5, std::string_view(prev)) ||
          !insert->bind(6, std::string_view(hash)) || !insert->run()) {
        return false;
      }
      prev = hash;
    }
    auto head = db->prepare(
        "INSERT INTO log_meta(k, v) VALUES('head', ?1) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
    if (!head || !head->bind(1, std::string_view(std::to_string(seq) + ":" + prev)) || !head->run()) return false;
    return db->exec("COMMIT").has_value();
  }

  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-scale-bench"};
  const std::filesystem::path& home_ = dir_.path();
  bool ready_ = false;
};

double thread_cpu_micros() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_DecideWithHistory(benchmark::State& state, History history) {
  ScaleFolder folder(history);
  if (!folder.ready()) {
    state.SkipWithError("data folder not prepared");
    return;
  }
  auto opened = engine_open(folder.home());
  if (!opened) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto engine = std::make_unique<Engine>(std::move(*opened));
  if (!engine->log.exec("PRAGMA synchronous=OFF") || !engine->lineage.db().exec("PRAGMA synchronous=OFF") ||
      !engine->asks.db.exec("PRAGMA synchronous=OFF")) {
    state.SkipWithError("sync not turned off");
    return;
  }
  Json input = Json::object();
  input.set("command", "git status --short && ls -la src");
  // The first decision offers learning to the new agent; keep it out of
  // the figure.
  if (engine_decide(*engine, read_tool_call("Bash", input, "/home/ann/proj", {}), kNow, 0).outcome != Outcome::Allow) {
    state.SkipWithError("the bench call was not allowed");
    return;
  }
  std::vector<double> micros;
  std::vector<double> cpu_micros;
  micros.reserve(kDecisions);
  cpu_micros.reserve(kDecisions);
  for (auto _ : state) {
    const double cpu_start = thread_cpu_micros();
    const auto start = std::chrono::steady_clock::now();
    Decision decision = engine_decide(*engine, read_tool_call("Bash", input, "/home/ann/proj", {}), kNow, 0);
    const auto end = std::chrono::steady_clock::now();
    cpu_micros.push_back(thread_cpu_micros() - cpu_start);
    benchmark::DoNotOptimize(decision);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  const auto percentile = [](std::vector<double>& v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(v.size() - 1) * static_cast<std::size_t>(p) / 100];
  };
  state.counters["p50_us"] = percentile(micros, 50);
  state.counters["p99_us"] = percentile(micros, 99);
  state.counters["cpu_p50_us"] = percentile(cpu_micros, 50);
  state.counters["cpu_p99_us"] = percentile(cpu_micros, 99);
}
BENCHMARK_CAPTURE(BM_DecideWithHistory, empty, History::Empty)->Iterations(kDecisions);
BENCHMARK_CAPTURE(BM_DecideWithHistory, closed_asks_10k, History::ClosedAsks)->Iterations(kDecisions);
BENCHMARK_CAPTURE(BM_DecideWithHistory, reservations_100k, History::Reservations)->Iterations(kDecisions);
BENCHMARK_CAPTURE(BM_DecideWithHistory, rules_10k, History::Rules)->Iterations(kDecisions);
BENCHMARK_CAPTURE(BM_DecideWithHistory, ledger, History::Ledger)->Iterations(kDecisions);

}  // namespace
