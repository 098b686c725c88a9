// What Claude Code waits for on each tool call: `korva hook pre` started as
// a program (its start, reading the hook's JSON, one /v1/hook/pre round trip
// to the real korvad, the answer on standard output, its exit), side by side
// with /bin/true started the same way (pipes on standard input and output),
// with the same hook call made from this process through the bridge's own
// client (a new connection each time, as the program makes it), and with the
// same call on one connection kept alive, as a client that stays up would
// make it. Every call carries a tool_use_id of its own, so each one judges
// and syncs a new ledger entry. All take turns within one run so all see the
// same machine. The kept-alive call is made twice: right after /bin/true,
// when the service has sat idle as long as it does while the program
// starts, and right after the in-process call, with the service's threads
// still awake; the goal takes the second. Reports the medians
// in microseconds, the goal (twice /bin/true plus the kept-alive round trip)
// and the ratio of the bridge's median to that goal (at most 1 meets it) and
// to /bin/true's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "bench/bench_korvad.hpp"
#include "core/foundation/files.hpp"
#include "tools/korva/service_client.hpp"

extern char** environ;

namespace {

using namespace korva;

const std::string kToken(64, 'b');

// The data folder (the default rules, claude-code registered with its hook
// token file as protect-all leaves it) and korvad, built once.
class BridgeSetup {
 public:
  BridgeSetup() {
    if (!korva::bench::write_default_bench_data_folder(home_, kToken)) return;
    std::filesystem::create_directories(home_ / "hook-tokens");
    ::chmod((home_ / "hook-tokens").c_str(), 0700);
    if (!write_secret_file_atomic(home_ / "hook-tokens" / "claude-code.token", kToken)) return;
    pid_ = korva::bench::spawn_korvad(home_);
    if (pid_ > 0) port_ = korva::bench::wait_for_korvad_port(home_);
  }

  ~BridgeSetup() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  BridgeSetup(const BridgeSetup&) = delete;
  BridgeSetup& operator=(const BridgeSetup&) = delete;

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  const std::filesystem::path& home() const { return home_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-bench-hook"};
  const std::filesystem::path& home_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
};

// A real PreToolUse body for a typical Bash call that only reads.
std::string pre_body(const std::filesystem::path& home, int n) {
  return R"({"session_id":"9f1c2e4a","transcript_path":")" + (home / "t.jsonl").string() +
         R"(","cwd":"/home/ann/proj","permission_mode":"default","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Bash","tool_input":{"command":"git status --short"},"tool_use_id":"toolu_bench_)" +
         std::to_string(n) + "\"}";
}

struct Run {
  double micros = 0;
  int status = -1;
  std::string out;
};

// Starts the program with the input on a pipe as its standard input and
// its standard output on another pipe, and times it from the start to its
// exit with all its output read.
std::optional<Run> run_timed(const std::vector<std::string>& words, std::string_view input) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("KORVA_")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = words;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Run run;
  if (spawned == 0) {
    // The body is far below a pipe's buffer, so writing it never waits.
    const ssize_t wrote = ::write(in[1], input.data(), input.size());
    (void)wrote;
  }
  ::close(in[1]);
  if (spawned == 0) {
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      run.out.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const auto end = std::chrono::steady_clock::now();
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  run.micros = std::chrono::duration<double, std::micro>(end - start).count();
  return run;
}

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One /v1/hook/pre call on the kept-alive connection: its time in
// microseconds, or none when it did not come back allowed.
std::optional<double> kept_call(httplib::Client& client, const httplib::Headers& headers, const std::string& body) {
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.Post("/v1/hook/pre", headers, body, "application/json");
  const auto end = std::chrono::steady_clock::now();
  if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_HookPreProgramBesideTrue(benchmark::State& state) {
  // /bin/true may end before its input is written; the write then fails
  // instead of the signal ending the whole benchmark run.
  ::signal(SIGPIPE, SIG_IGN);
  static BridgeSetup setup;
  if (!setup.ready()) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const std::vector<std::string> hook = {KORVA_TOOL_BINARY, "hook", "pre", "--home", setup.home().string()};
  const std::vector<std::string> truth = {"/bin/true"};
  httplib::Client kept_alive("127.0.0.1", setup.port());
  kept_alive.set_keep_alive(true);
  kept_alive.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", kToken}};
  std::vector<double> program;
  std::vector<double> plain;
  std::vector<double> in_process;
  std::vector<double> kept;
  std::vector<double> kept_after_pause;
  int n = 0;
  for (auto _ : state) {
    const std::string body = pre_body(setup.home(), ++n);
    const auto ran = run_timed(hook, body);
    if (!ran || ran->status != 0 || ran->out.find(R"("permissionDecision":"allow")") == std::string::npos) {
      const std::string why = ran ? "exit " + std::to_string(ran->status) + ": " + ran->out : "not started";
      state.SkipWithError(("korva hook pre did not allow (" + why + ")").c_str());
      return;
    }
    program.push_back(ran->micros);

    const auto bare = run_timed(truth, body);
    if (!bare || bare->status != 0) {
      state.SkipWithError("/bin/true did not run");
      return;
    }
    plain.push_back(bare->micros);

    const auto idle_kept = kept_call(kept_alive, headers, pre_body(setup.home(), ++n));
    if (!idle_kept) {
      state.SkipWithError("/v1/hook/pre on the kept-alive connection did not allow");
      return;
    }
    kept_after_pause.push_back(*idle_kept);

    const std::string again = pre_body(setup.home(), ++n);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = service_call(setup.port(), "POST", "/v1/hook/pre", kToken, again,
                                    start + std::chrono::seconds(5));
    const auto end = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
      state.SkipWithError("/v1/hook/pre did not allow");
      return;
    }
    in_process.push_back(std::chrono::duration<double, std::micro>(end - start).count());

    const auto awake_kept = kept_call(kept_alive, headers, pre_body(setup.home(), ++n));
    if (!awake_kept) {
      state.SkipWithError("/v1/hook/pre on the kept-alive connection did not allow");
      return;
    }
    kept.push_back(*awake_kept);
  }
  const double hook_p50 = median(program);
  const double true_p50 = median(plain);
  const double round_trip_p50 = median(in_process);
  const double kept_alive_p50 = median(kept);
  const double goal = 2 * true_p50 + kept_alive_p50;
  state.counters["runs"] = static_cast<double>(program.size());
  state.counters["hook_pre_p50_us"] = hook_p50;
  state.counters["bin_true_p50_us"] = true_p50;
  state.counters["round_trip_p50_us"] = round_trip_p50;
  state.counters["kept_alive_p50_us"] = kept_alive_p50;
  state.counters["kept_alive_after_pause_p50_us"] = median(kept_after_pause);
  state.counters["goal_us"] = goal;
  state.counters["ratio_to_goal"] = goal > 0 ? hook_p50 / goal : 0;
  state.counters["ratio_to_true"] = true_p50 > 0 ? hook_p50 / true_p50 : 0;
}
// Medians over 101 runs of each.
BENCHMARK(BM_HookPreProgramBesideTrue)->UseRealTime()->Iterations(101)->Unit(benchmark::kMillisecond);

}  // namespace
