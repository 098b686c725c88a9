// The decision for a typical shell call, and POST /v1/hook/pre round trips
// against the real korvad program on loopback with the ledger's full sync.
//
// The decision is measured as the service makes it: the real log.db, and
// (handed_to_writer) its entry handed to the ledger's writer thread, so the
// figure is what the judging thread spends. Beside it, from the same run, two
// floors: what any decision must cost on this machine (a system call, an
// append, the entry's hash), and a toy decision of the same command with none
// of the care (ToyDecision below). bench/decision-instructions counts the
// judging thread's instructions per decision with callgrind, which the load
// of the machine does not change. The round trip keeps the real ledger file
// with its full sync, as an agent meets it. After the round trips the
// resident memory of the (now idle) service is reported from /proc as
// idle_rss_kib.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "bench/hostile_inputs.hpp"
#include "bench/typical_commands.hpp"

#include "core/action/agent_registry.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"
#include "core/policy/spend.hpp"
#include "korvad/ledger_writer.hpp"

namespace {

using korva::bench::read_text;

using namespace korva;

const std::string kAgentToken = "bench-agent-token";
// A second agent (an OpenClaw connector): the service holds an agent's next
// call until the reads it reported are stored, so only another agent shows
// what a slow decision costs everyone else.
const std::string kOtherAgentToken = "bench-other-agent-token";

// A private data folder with an owner key, signed rules (reading allowed,
// writing and sending asked, withdrawing never) and one registered agent.
class BenchFolder {
 public:
  BenchFolder() {
    if (home_.empty()) return;
    const std::vector<korva::bench::BenchRule> rows = korva::bench::default_bench_rules();
    if (!korva::bench::write_bench_data_folder(
            home_, korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows), 10), korva::bench::kBenchSignedAt,
            {korva::Rec{"claude-code", korva::sha256_hex(kAgentToken), korva::bench::kBenchSignedAt, true},
             korva::Rec{"openclaw", korva::sha256_hex(kOtherAgentToken), korva::bench::kBenchSignedAt, true}})) {
      return;
    }
    ready_ = true;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-decide-bench"};
  const std::filesystem::path& home_ = dir_.path();
  bool ready_ = false;
};

Json bash_input() {
  Json input = Json::object();
  input.set("command", "git status --short && ls -la src");
  return input;
}

// The engine over the folder, its ledger kept in memory so that the figure
// is the decision's own work; none (and the benchmark skipped, with why)
// when it cannot be had.
std::unique_ptr<Engine> engine_with_memory_log(benchmark::State& state, const BenchFolder& folder) {
  if (!folder.ready()) {
    state.SkipWithError("data folder not prepared");
    return nullptr;
  }
  auto opened = engine_open(folder.home());
  if (!opened) {
    state.SkipWithError("engine did not open");
    return nullptr;
  }
  auto engine = std::make_unique<Engine>(std::move(*opened));
  auto memory_log = open_log_db(":memory:");
  if (!memory_log) {
    state.SkipWithError("in-memory ledger did not open");
    return nullptr;
  }
  engine->log = std::move(*memory_log);
  return engine;
}

// The median of `rounds` timings of `step`, in microseconds; `between`
// runs untimed after each.
template <class Step, class Between>
double median_micros(int rounds, Step&& step, Between&& between) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step(i);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    between(i);
  }
  std::sort(micros.begin(), micros.end());
  return micros.empty() ? 0 : micros[micros.size() / 2];
}

// What any decision must cost on this machine, whatever the design: one
// bare system call, one append of an entry's size to a file, and the
// entry's canonical form and chain hash. Medians in microseconds.
struct DecisionFloor {
  double syscall_us = 0;
  double append_us = 0;
  double entry_hash_us = 0;
  double total_us() const { return syscall_us + append_us + entry_hash_us; }
};

// A decision entry's body of the shape the engine writes (the decision
// benchmark below uses the very body its engine wrote).
Json typical_decision_body() {
  Json outcome = Json::object();
  outcome.set("kind", "allow");
  Json body = Json::object();
  body.set("agent", "claude-code");
  body.set("action", "execute");
  body.set("service", "shell");
  body.set("outcome", std::move(outcome));
  body.set("command", "git status --short && ls -la src");
  body.set("cwd", "/home/ann/proj");
  body.set("rule", "bench-rule-execute");
  body.set("reason", "allowed by your rule for running commands in this project");
  body.set("tool_use_id", "toolu_bench");
  return body;
}

DecisionFloor measure_decision_floor(const std::filesystem::path& dir, const Json& body) {
  constexpr int kRounds = 20000;
  DecisionFloor floor;
  floor.syscall_us = median_micros(kRounds, [](int) { benchmark::DoNotOptimize(::syscall(SYS_getppid)); }, [](int) {});

  const std::string entry(600, 'e');
  const int fd = ::open((dir / "floor-append").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    floor.append_us = median_micros(
        kRounds, [&](int) { benchmark::DoNotOptimize(::write(fd, entry.data(), entry.size())); },
        // Kept small, so the figure is an append and not a growing file.
        [&](int i) {
          if (i % 4096 == 4095) (void)::ftruncate(fd, 0);
        });
    ::close(fd);
  }

  std::string prev(kZeroHash);
  floor.entry_hash_us = median_micros(
      kRounds,
      [&](int i) {
        const std::string text = canonical_json(body);
        prev = log_entry_hash(i + 1, 1'767'268'800, "decision", text, prev);
        benchmark::DoNotOptimize(prev);
      },
      [](int) {});
  return floor;
}

void report_floor(benchmark::State& state, const DecisionFloor& floor) {
  state.counters["floor_syscall_us"] = floor.syscall_us;
  state.counters["floor_append_us"] = floor.append_us;
  state.counters["floor_entry_hash_us"] = floor.entry_hash_us;
  state.counters["floor_us"] = floor.total_us();
}

void BM_DecisionFloor(benchmark::State& state) {
  korva::bench::BenchDir dir{"korva-decide-floor"};
  DecisionFloor floor;
  for (auto _ : state) floor = measure_decision_floor(dir.path(), typical_decision_body());
  report_floor(state, floor);
}
BENCHMARK(BM_DecisionFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// The project's floor for the bench call: a toy that takes the same steps
// as a decision and none of the care. It splits the command on spaces, looks
// each command's first word up in a verb table, compares the verb's action
// with a rule, and records the outcome as a fixed-form line chained to the
// one before by its SHA-256, kept in memory as the judging thread keeps
// the entries it hands to the writer. It reads no hostile input safely, and
// knows nothing of quoting, paths, values, asks or grants.
class ToyDecider {
 public:
  // True for an allow.
  bool decide(std::string_view command, std::string_view cwd, std::int64_t now) {
    struct Verb {
      std::string_view word;
      std::string_view action;
    };
    static constexpr std::array<Verb, 6> kVerbs = {{
        {"cat", "read"}, {"git", "read"}, {"ls", "read"}, {"rm", "delete"}, {"curl", "send"}, {"cp", "write"}}};
    static constexpr std::array<std::string_view, 1> kAllowed = {"read"};
    bool allow = true;
    bool first = true;
    std::size_t at = 0;
    while (at <= command.size()) {
      std::size_t end = command.find(' ', at);
      if (end == std::string_view::npos) end = command.size();
      const std::string_view word = command.substr(at, end - at);
      at = end + 1;
      if (word.empty()) continue;
      if (word == "&&" || word == "||" || word == "|" || word == ";") {
        first = true;
        continue;
      }
      if (!first) continue;
      first = false;
      std::string_view action = "write";
      for (const Verb& verb : kVerbs) {
        if (verb.word == word) action = verb.action;
      }
      allow = allow && std::find(kAllowed.begin(), kAllowed.end(), action) != kAllowed.end();
    }
    std::string line = std::to_string(++seq_);
    line += ' ';
    line += std::to_string(now);
    line += allow ? " decision allow " : " decision ask ";
    line += cwd;
    line += ' ';
    line += command;
    line += ' ';
    line += prev_;
    prev_ = sha256_hex(line);
    // Kept small, so the figure is an append and not a growing buffer.
    if (log_.size() > (1u << 20)) log_.clear();
    log_ += line;
    log_ += ' ';
    log_ += prev_;
    log_ += '\n';
    return allow;
  }

 private:
  std::int64_t seq_ = 0;
  std::string prev_{kZeroHash};
  std::string log_;
};

constexpr std::string_view kBenchCommand = "git status --short && ls -la src";
constexpr std::string_view kBenchCwd = "/home/ann/proj";
constexpr std::int64_t kBenchNow = 1'767'268'800 + 12 * 3600;

// The median of the toy's decisions of the bench call, in microseconds.
double measure_toy_floor() {
  ToyDecider toy;
  return median_micros(
      20000, [&](int) { benchmark::DoNotOptimize(toy.decide(kBenchCommand, kBenchCwd, kBenchNow)); }, [](int) {});
}

// The toy alone. Each iteration is one decision; p50_us is the median of
// them, and the median of the repetitions' p50 is the figure reported.
void BM_ToyDecision(benchmark::State& state) {
  ToyDecider toy;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool allowed = toy.decide(kBenchCommand, kBenchCwd, kBenchNow);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(allowed);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
}
BENCHMARK(BM_ToyDecision)->MinTime(0.5)->Repetitions(5)->DisplayAggregatesOnly(true);

// One hook call judged as the service's judging thread judges it: the call
// read, and with a writer the group whose entries are handed to it around
// the decision. Kept out of line and called only in the measured loop, so
// that callgrind's inclusive cost of it over its calls is the judging
// thread's instructions per decision (bench/decision-instructions).
[[gnu::noinline]] Decision judge_bench_call(Engine& engine, LedgerWriter* writer, const Json& input) {
  std::optional<LogGroup> group;
  if (writer != nullptr) group.emplace(engine.log, *writer);
  Decision decision = engine_decide(engine, read_tool_call("Bash", input, std::string(kBenchCwd), {}), kBenchNow, 0);
  if (group) group->hand_over({});
  return decision;
}

// The decision for the bench call as the service makes it: the real
// log.db in the data folder (its sync turned off, as BM_LedgerAppendUnsynced
// runs, so the figure excludes the disk's wait but keeps every write and
// lock call of the append) and the real ledger.db, whose spend totals the
// service keeps as its only writer. The floors are measured in the same run
// (floor_us, and toy_p50_us of ToyDecision) and the ratios of the median to
// them are printed.
//
// With `as_service` unset the decision asks SQLite on every call whether
// another connection changed ledger.db, as a store shared with other writers
// must: the difference is what trusting its own totals spares the deciding
// thread.
//
// With `handed` set each decision is made as the service judges a hook
// call: inside a group whose entries the ledger's writer thread stores (its
// own connection to log.db, sync turned off the same way), so the figure is
// what the deciding thread itself spends.
void BM_DecideBashCallOnDisk(benchmark::State& state, bool as_service, bool handed) {
  BenchFolder folder;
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
  if (!engine->log.exec("PRAGMA synchronous=OFF")) {
    state.SkipWithError("log.db sync could not be turned off");
    return;
  }
  if (!as_service) {
    auto shared = open_spend_ledger(folder.home() / kLedgerDbFile, SpendWriters::Shared);
    if (!shared) {
      state.SkipWithError("ledger.db did not open");
      return;
    }
    engine->spend.emplace(std::move(*shared));
  }
  const Json input = bash_input();
  const std::int64_t now = 1'767'268'800 + 12 * 3600;
  if (engine_decide(*engine, read_tool_call("Bash", input, "/home/ann/proj", {}), now, 0).outcome != Outcome::Allow) {
    state.SkipWithError("the bench call was not allowed");
    return;
  }
  auto written = read_last_log_entries(engine->log, 1);
  if (!written || written->size() != 1) {
    state.SkipWithError("the decision's entry could not be read back");
    return;
  }
  auto body = parse_json(written->front().body);
  if (!body) {
    state.SkipWithError("the decision's entry could not be read back");
    return;
  }
  state.counters["entry_bytes"] = static_cast<double>(written->front().body.size());
  const DecisionFloor floor = measure_decision_floor(folder.home(), *body);
  const double toy_p50 = measure_toy_floor();
  std::optional<LedgerWriter> writer;
  if (handed) {
    auto writer_log = open_log_db(folder.home() / kLogDbFileName);
    if (!writer_log || !writer_log->exec("PRAGMA synchronous=OFF")) {
      state.SkipWithError("the writer's log.db could not be opened");
      return;
    }
    writer.emplace(std::move(*writer_log));
  }
  std::vector<double> micros;
  micros.reserve(1 << 18);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Decision decision = judge_bench_call(*engine, writer ? &*writer : nullptr, input);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decision);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (writer && !writer->settle()) state.SkipWithError("the writer refused entries");
  std::sort(micros.begin(), micros.end());
  const double p50 = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  report_floor(state, floor);
  state.counters["ratio_to_floor"] = floor.total_us() > 0 ? p50 / floor.total_us() : 0;
  state.counters["toy_p50_us"] = toy_p50;
  state.counters["ratio_to_toy"] = toy_p50 > 0 ? p50 / toy_p50 : 0;
}
BENCHMARK_CAPTURE(BM_DecideBashCallOnDisk, as_service, true, false)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecideBashCallOnDisk, looking_every_time, false, false)->MinTime(2.0)->UseRealTime();
// The service's path, in repetitions whose median p50 is the figure reported.
BENCHMARK_CAPTURE(BM_DecideBashCallOnDisk, handed_to_writer, true, true)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime();

// A project folder as agents work in one: sources, tests, scripts, a build
// and a few logs, so that the lines below meet real files.
bool make_bench_project(const std::filesystem::path& root) {
  std::error_code ec;
  for (const char* folder : {"src", "tests", "scripts", "tmp", "build", "dist", "node_modules/.cache"}) {
    std::filesystem::create_directories(root / folder, ec);
    if (ec) return false;
  }
  for (const char* file : {"src/main.py", "src/util.py", "tests/test_main.py", "scripts/migrate.py",
                           "requirements.txt", "package.json", "tmp/a.log", "tmp/b.log", "tmp/keep.txt"}) {
    std::ofstream(root / file) << "x\n";
  }
  // A project as a decision usually meets it: not changed in the last
  // seconds. (The names of a folder changed within the last second are
  // listed afresh for every decision.)
  struct stat made {};
  if (::stat(root.c_str(), &made) != 0) return false;
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > made.st_ctim.tv_sec + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One typical line judged as judge_bench_call judges the bench call, in the
// project folder. Kept out of line for bench/decision-instructions, which
// counts its instructions for one line at a time.
[[gnu::noinline]] Decision judge_typical_line(Engine& engine, LedgerWriter& writer, const Json& input,
                                              const std::string& cwd, std::int64_t now) {
  LogGroup group(engine.log, writer);
  Decision decision = engine_decide(engine, read_tool_call("Bash", input, cwd, {}), now, 0);
  group.hand_over({});
  return decision;
}

// node-casbin deciding the same lines, run by node from bench/casbin (its
// packages installed there with `npm ci`): its median and p99 per decision
// in microseconds, or why it could not run.
struct CasbinFigures {
  double p50_us = 0;
  double p99_us = 0;
  std::vector<double> line_p50_us;
  std::string error;
};

CasbinFigures run_casbin(const std::filesystem::path& dir, const std::vector<std::string>& lines) {
  CasbinFigures out;
  const std::filesystem::path script = std::filesystem::path(KORVA_BENCH_SOURCE_DIR) / "casbin" / "decide_lines.mjs";
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "casbin")) {
    out.error = "casbin not installed: run npm ci in bench/casbin";
    return out;
  }
  Json list = Json::array();
  for (const std::string& line : lines) list.push_back(Json(line));
  const std::filesystem::path lines_file = dir / "typical-lines.json";
  std::ofstream(lines_file) << canonical_json(list);
  // Both paths are ours (the source tree and a folder made by mkdtemp), and
  // quoted for the shell popen runs.
  const std::string command = "node '" + script.string() + "' '" + lines_file.string() + "' 20000";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    out.error = "node could not be started";
    return out;
  }
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  auto figures = parse_json(text);
  if (status != 0 || !figures || !figures->is_object()) {
    out.error = "casbin run failed: " + text.substr(0, 200);
    return out;
  }
  const auto number = [](const Json* v) {
    if (v == nullptr || !v->is_number()) return 0.0;
    if (v->is_float()) return v->as_float();
    return v->type() == Json::Type::Int ? static_cast<double>(v->as_int()) : static_cast<double>(v->as_uint());
  };
  out.p50_us = number(figures->find("p50_us"));
  out.p99_us = number(figures->find("p99_us"));
  if (const Json* per_line = figures->find("line_p50_us"); per_line != nullptr && per_line->is_array()) {
    for (const Json& v : per_line->as_array()) out.line_p50_us.push_back(number(&v));
  }
  return out;
}

// The shell benchmark's twenty typical lines decided in turn as the
// service judges a hook call (classified, decided and recorded, the entry
// handed to the ledger's writer) in a real project folder, and node-casbin
// deciding the same lines in the same run. p50_us is the median of one
// decision over all lines; casbin_p50_us the same of casbin's, and
// ratio_to_casbin the first over the second. glob_line_p50_us is the line
// with a wildcard ("rm -f ./tmp/*.log").
void BM_DecideTwenty(benchmark::State& state) {
  BenchFolder folder;
  korva::bench::BenchDir project_dir{"korva-decide-project"};
  const std::string cwd = (project_dir.path() / "proj").string();
  if (!folder.ready() || !make_bench_project(cwd)) {
    state.SkipWithError("data folder or project not prepared");
    return;
  }
  auto opened = engine_open(folder.home());
  if (!opened) {
    state.SkipWithError("engine did not open");
    return;
  }
  auto engine = std::make_unique<Engine>(std::move(*opened));
  auto writer_log = open_log_db(folder.home() / kLogDbFileName);
  if (!engine->log.exec("PRAGMA synchronous=OFF") || !writer_log || !writer_log->exec("PRAGMA synchronous=OFF")) {
    state.SkipWithError("log.db could not be opened with its sync off");
    return;
  }
  LedgerWriter writer(std::move(*writer_log));
  const std::vector<std::string>& lines = korva::bench::typical_commands();
  std::vector<Json> inputs;
  for (const std::string& line : lines) {
    Json input = Json::object();
    input.set("command", line);
    inputs.push_back(std::move(input));
  }
  const std::int64_t now = 1'767'268'800 + 12 * 3600;
  std::vector<double> micros;
  std::vector<std::vector<double>> line_micros(lines.size());
  micros.reserve(1 << 18);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Decision decision = judge_typical_line(*engine, writer, inputs[k], cwd, now);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decision);
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    micros.push_back(us);
    line_micros[k].push_back(us);
    k = (k + 1) % lines.size();
  }
  if (!writer.settle()) state.SkipWithError("the writer refused entries");
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  const double p50 = median(micros);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "rm -f ./tmp/*.log") state.counters["glob_line_p50_us"] = median(line_micros[i]);
  }
  const CasbinFigures casbin = run_casbin(project_dir.path(), lines);
  if (!casbin.error.empty()) {
    state.SetLabel(casbin.error);
    return;
  }
  state.counters["casbin_p50_us"] = casbin.p50_us;
  state.counters["casbin_p99_us"] = casbin.p99_us;
  state.counters["ratio_to_casbin"] = casbin.p50_us > 0 ? p50 / casbin.p50_us : 0;
}
BENCHMARK(BM_DecideTwenty)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One typical line alone, for bench/decision-instructions --line K.
void BM_DecideTypicalLine(benchmark::State& state) {
  BenchFolder folder;
  korva::bench::BenchDir project_dir{"korva-decide-project"};
  const std::string cwd = (project_dir.path() / "proj").string();
  if (!folder.ready() || !make_bench_project(cwd)) {
    state.SkipWithError("data folder or project not prepared");
    return;
  }
  auto opened = engine_open(folder.home());
  auto writer_log = open_log_db(folder.home() / kLogDbFileName);
  if (!opened || !writer_log || !opened->log.exec("PRAGMA synchronous=OFF") ||
      !writer_log->exec("PRAGMA synchronous=OFF")) {
    state.SkipWithError("engine or log.db did not open");
    return;
  }
  auto engine = std::make_unique<Engine>(std::move(*opened));
  LedgerWriter writer(std::move(*writer_log));
  const std::string& line = korva::bench::typical_commands()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(line.substr(0, 40));
  Json input = Json::object();
  input.set("command", line);
  for (auto _ : state) benchmark::DoNotOptimize(judge_typical_line(*engine, writer, input, cwd, 1'767'268'800 + 43200));
  if (!writer.settle()) state.SkipWithError("the writer refused entries");
}
BENCHMARK(BM_DecideTypicalLine)->DenseRange(0, 19)->Unit(benchmark::kMicrosecond);

// One korvad over the bench folder.
class BenchService {
 public:
  BenchService() {
    if (!folder_.ready()) return;
    pid_ = korva::bench::spawn_korvad(folder_.home());
    if (pid_ <= 0) return;
    port_ = korva::bench::wait_for_korvad_port(folder_.home());
  }
  ~BenchService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  int port() const { return port_; }

  // Time the service's threads have spent on a processor, in milliseconds:
  // unlike the time a call takes, it does not grow when other programs
  // share the machine.
  double cpu_ms() const {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::istringstream stat(read_text(task.path() / "schedstat"));
      double nanoseconds = 0;
      if (stat >> nanoseconds) total += nanoseconds / 1e6;
    }
    return total;
  }

  // VmRSS of the service in KiB, 0 when it cannot be read.
  double rss_kib() const {
    std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6);
    }
    return 0;
  }

 private:
  BenchFolder folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_HookPreRoundTrip(benchmark::State& state) {
  BenchService korvad;
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const double idle_rss = korvad.rss_kib();
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  const std::string body =
      R"({"session_id":"bench","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"git status --short && ls -la src"},"tool_use_id":"toolu_bench"})";
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
      state.SkipWithError("POST /v1/hook/pre did not allow");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p99_us"] = micros.empty() ? 0 : micros[(micros.size() - 1) * 99 / 100];
  state.counters["idle_rss_kib_before"] = idle_rss;
  state.counters["idle_rss_kib_after"] = korvad.rss_kib();
}
BENCHMARK(BM_HookPreRoundTrip)->UseRealTime()->MinTime(2.0);

// A hook body for one tool call, its input given as JSON.
std::string hook_body(std::string_view tool, Json input) {
  Json body = Json::object();
  body.set("session_id", "bench");
  body.set("cwd", "/home/ann/proj");
  body.set("hook_event_name", "PreToolUse");
  body.set("tool_name", std::string(tool));
  body.set("tool_input", std::move(input));
  body.set("tool_use_id", "toolu_bench");
  return json_compact(body);
}

// The worst bodies within the 8 MiB limit: the hard shell shapes, and the
// other tool inputs a decision reads whole (a large file written, a large
// message to an MCP tool, many paths, a long web address, a long path).
struct HostileBody {
  std::string name;
  std::string body;
  std::string route = "/v1/hook/pre";
};

const std::vector<HostileBody>& hostile_bodies() {
  static const std::vector<HostileBody> bodies = [] {
    std::vector<HostileBody> out;
    for (const auto& hostile : korva::bench::hostile_commands()) {
      Json input = Json::object();
      input.set("command", hostile.command);
      out.push_back({"Bash " + hostile.name, hook_body("Bash", std::move(input))});
    }
    // Every line names other values, so that none is looked up only once.
    std::string text;
    for (int i = 0; text.size() < (7u << 20); ++i) {
      const std::string n = std::to_string(i);
      text += "Pay " + n + " EUR to DE44500105175407324931, mail ann" + n + "@example.com, see https://h" + n +
              ".example.com/a?b=" + n + " 1 2 3 4\n";
    }
    {
      Json input = Json::object();
      input.set("file_path", "/home/ann/proj/notes.txt");
      input.set("content", text);
      out.push_back({"Write 7 MB", hook_body("Write", std::move(input))});
    }
    {
      Json input = Json::object();
      input.set("to", "bob@example.com");
      input.set("body", text);
      out.push_back({"MCP send 7 MB", hook_body("mcp__mail__send_email", std::move(input))});
    }
    {
      Json::Array paths;
      for (int i = 0; paths.size() < 100000; ++i) paths.push_back(Json("../src/dir" + std::to_string(i) + "/file.txt"));
      Json input = Json::object();
      input.set("paths", Json(std::move(paths)));
      out.push_back({"MCP 100k paths", hook_body("mcp__filesystem__read_multiple_files", std::move(input))});
    }
    {
      Json input = Json::object();
      input.set("url", korva::bench::repeated_to("https://example.com/", "a/%2e%2e/", 1u << 20));
      input.set("prompt", "x");
      out.push_back({"WebFetch 1 MB address", hook_body("WebFetch", std::move(input))});
    }
    {
      Json input = Json::object();
      input.set("file_path", korva::bench::repeated_to("/home/ann/proj/", "a/../", 1u << 20));
      out.push_back({"Read 1 MB path", hook_body("Read", std::move(input))});
    }
    {
      Json input = Json::object();
      input.set("pattern", korva::bench::repeated_to("", "(a|b)*", 1u << 20));
      input.set("path", "src");
      input.set("glob", korva::bench::repeated_to("", "{a,b}/", 1u << 20));
      out.push_back({"Grep 1 MB pattern and glob", hook_body("Grep", std::move(input))});
    }
    {
      // What a read brought back, 7 MB of it, is remembered after the call.
      Json body = Json::object();
      body.set("session_id", "bench");
      body.set("cwd", "/home/ann/proj");
      body.set("hook_event_name", "PostToolUse");
      body.set("tool_name", "Read");
      Json input = Json::object();
      input.set("file_path", "/home/ann/proj/notes.txt");
      body.set("tool_input", std::move(input));
      body.set("tool_response", text);
      body.set("tool_use_id", "toolu_bench");
      out.push_back({"Read result 7 MB", json_compact(body), "/v1/hook/post"});
    }
    return out;
  }();
  return bodies;
}

// The decision alone for each worst shell command, in process with an
// in-memory ledger: what the engine spends, without the HTTP transfer.
void BM_DecideHostileCommand(benchmark::State& state) {
  const korva::bench::HostileCommand& hostile = korva::bench::hostile_commands()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(hostile.name);
  BenchFolder folder;
  auto engine = engine_with_memory_log(state, folder);
  if (!engine) return;
  Json input = Json::object();
  input.set("command", hostile.command);
  const std::int64_t now = 1'767'268'800 + 12 * 3600;
  double slowest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Decision decision = engine_decide(*engine, read_tool_call("Bash", input, "/home/ann/proj", {}), now, 0);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decision);
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(end - start).count());
  }
  state.counters["max_ms"] = slowest;
}
BENCHMARK(BM_DecideHostileCommand)
    ->DenseRange(0, static_cast<int>(korva::bench::hostile_commands().size()) - 1)
    ->Unit(benchmark::kMillisecond);

// The round trip of each worst body: every one must come back within 100 ms.
void BM_HookPreHostileRoundTrip(benchmark::State& state) {
  const HostileBody& hostile = hostile_bodies()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(hostile.name + " (" + std::to_string(hostile.body.size() / 1024) + " KiB)");
  BenchService korvad;
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  // One plain call first, so that what the service does once after it
  // starts is not counted against the body measured.
  (void)client.Post("/v1/hook/pre", headers,
                    R"({"session_id":"warm","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
                    R"("tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_warm"})",
                    "application/json");
  double slowest = 0;
  double busiest = 0;
  for (auto _ : state) {
    const double cpu_before = korvad.cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post(hostile.route, headers, hostile.body, "application/json");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError("the hook call failed");
      return;
    }
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(end - start).count());
    busiest = std::max(busiest, korvad.cpu_ms() - cpu_before);
  }
  state.counters["max_ms"] = slowest;
  // The most processor time the service spent on one call.
  state.counters["service_cpu_ms"] = busiest;
}
BENCHMARK(BM_HookPreHostileRoundTrip)
    ->DenseRange(0, static_cast<int>(hostile_bodies().size()) - 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Another agent's plain call while every hostile body is sent over and over
// by the first agent: its slowest round trip is how long a slow decision can
// hold up everyone else.
void BM_HookPreBesideHostile(benchmark::State& state) {
  BenchService korvad;
  if (korvad.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const httplib::Headers headers = {{"x-korva-token", kAgentToken}};
  std::atomic<bool> stop = false;
  std::thread hostile([&] {
    httplib::Client client("127.0.0.1", korvad.port());
    client.set_read_timeout(std::chrono::seconds(60));
    while (!stop) {
      for (const HostileBody& hostile : hostile_bodies()) {
        if (stop) break;
        (void)client.Post(hostile.route, headers, hostile.body, "application/json");
      }
    }
  });
  httplib::Client client("127.0.0.1", korvad.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers other_headers = {{"x-korva-token", kOtherAgentToken}};
  const std::string body =
      R"({"connector":"openclaw","session_id":"other","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
      R"("tool_name":"exec","tool_input":{"command":"ls -la src"},"tool_use_id":"toolu_other"})";
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post("/v1/hook/pre", other_headers, body, "application/json");
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError("POST /v1/hook/pre failed");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  stop = true;
  hostile.join();
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis.empty() ? 0 : millis[millis.size() / 2];
  // The slowest call in a hundred, beside the slowest of all.
  state.counters["p99_ms"] = millis.empty() ? 0 : millis[millis.size() * 99 / 100];
  state.counters["max_ms"] = millis.empty() ? 0 : millis.back();
}
BENCHMARK(BM_HookPreBesideHostile)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace
