// What the MCP guard adds to an allowed tools/call: the scripted MCP server
// is called directly and through `korva mcp-guard` (one /v1/hook/pre round
// trip to the real korvad before the call, the relay both ways, and the
// /v1/hook/post report after the reply), in turns within one run so both
// see the same machine. Reports the median and 99th-percentile round trip
// of each in microseconds, the median added by the guard and the ratio of
// the medians, and beside them the median of one /v1/hook/pre round trip
// made directly (the service's own share of what the guard adds; the
// report of the previous reply, which the next call waits for, costs about
// as much again). The goal is under 1.5 ms added at the median on loopback.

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
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

const std::string kToken(64, 'a');

// A program with pipes on its standard input and output, spoken to a line
// at a time.
class Peer {
 public:
  Peer(const std::vector<std::string>& words, const std::filesystem::path& home) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("KORVA_")) env.emplace_back(*e);
    }
    env.push_back("KORVA_HOME=" + home.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = words;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  ~Peer() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::optional<std::string> exchange(const std::string& line) {
    std::string bytes = line + "\n";
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    while (true) {
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The data folder (reading allowed, the client "cursor" registered with its
// token file) and korvad, built once.
class GuardSetup {
 public:
  GuardSetup() {
    if (home_.empty()) return;
    if (!prepare()) return;
    pid_ = korva::bench::spawn_korvad(home_);
    if (pid_ > 0) port_ = korva::bench::wait_for_korvad_port(home_);
  }

  ~GuardSetup() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  bool prepare() {
    const std::vector<korva::bench::BenchRule> rows = {{"base.read", ActionKind::Read, Mode::Allow}};
    const std::vector<Rec> agents = {Rec{"cursor", sha256_hex(kToken), korva::bench::kBenchSignedAt, true}};
    RuleSet rules = korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows));
    if (!korva::bench::write_bench_data_folder(home_, std::move(rules), korva::bench::kBenchSignedAt, agents)) {
      return false;
    }
    std::filesystem::create_directories(home_ / "hook-tokens");
    ::chmod((home_ / "hook-tokens").c_str(), 0700);
    return write_secret_file_atomic(home_ / "hook-tokens" / "mcp_cursor.token", kToken).has_value();
  }

  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-bench-mcp"};
  const std::filesystem::path& home_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
};

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double p99(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1))];
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

void BM_McpToolCallDirectAndGuarded(benchmark::State& state) {
  static GuardSetup setup;
  if (!setup.ready()) {
    state.SkipWithError("korvad did not start");
    return;
  }
  Peer direct({KORVA_MCP_SERVER_BINARY}, setup.home());
  Peer guarded({KORVA_TOOL_BINARY, "mcp-guard", "--client", "cursor", "--server", "mail", "--",
                KORVA_MCP_SERVER_BINARY},
               setup.home());
  if (!direct.exchange(kInitialize) || !guarded.exchange(kInitialize)) {
    state.SkipWithError("the MCP server did not start");
    return;
  }
  httplib::Client korvad("127.0.0.1", setup.port());
  korvad.set_keep_alive(true);
  korvad.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"x-korva-token", kToken}};
  std::vector<double> plain;
  std::vector<double> through;
  std::vector<double> hook;
  std::int64_t id = 1;
  for (auto _ : state) {
    {
      const std::string n = std::to_string(++id);
      const std::string body =
          R"({"connector":"mcp","agent":"mcp:cursor","session_id":"bench","hook_event_name":"PreToolUse",)"
          R"("tool_name":"mcp__mail__read_inbox","tool_input":{"folder":"inbox","n":)" + n +
          R"(},"tool_use_id":"bench-)" + n + "\"}";
      const auto start = std::chrono::steady_clock::now();
      auto reply = korvad.Post("/v1/hook/pre", headers, body, "application/json");
      const auto end = std::chrono::steady_clock::now();
      if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
        state.SkipWithError("/v1/hook/pre did not allow");
        return;
      }
      hook.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    for (int side = 0; side < 2; ++side) {
      Peer& peer = side == 0 ? direct : guarded;
      const std::string n = std::to_string(++id);
      const std::string call = R"({"jsonrpc":"2.0","id":)" + n +
                               R"(,"method":"tools/call","params":{"name":"read_inbox","arguments":{"folder":"inbox","n":)" +
                               n + "}}}";
      const auto start = std::chrono::steady_clock::now();
      const std::optional<std::string> reply = peer.exchange(call);
      const auto end = std::chrono::steady_clock::now();
      if (!reply || reply->find(R"("isError":false)") == std::string::npos) {
        state.SkipWithError("a call was not answered as allowed");
        return;
      }
      (side == 0 ? plain : through).push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  const double direct_p50 = median(plain);
  const double guarded_p50 = median(through);
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["direct_p99_us"] = p99(plain);
  state.counters["guarded_p50_us"] = guarded_p50;
  state.counters["guarded_p99_us"] = p99(through);
  state.counters["added_p50_us"] = guarded_p50 - direct_p50;
  state.counters["ratio_p50"] = direct_p50 > 0 ? guarded_p50 / direct_p50 : 0;
  state.counters["hook_pre_p50_us"] = median(hook);
}
BENCHMARK(BM_McpToolCallDirectAndGuarded)->UseRealTime()->MinTime(3.0);

}  // namespace
