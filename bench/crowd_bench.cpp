// The owner's GET /v1/asks and the agents' POST /v1/hook/pre against the
// real korvad program while a crowd of 256 local connections without a
// token stands beside them, as a hostile local program would keep it:
//
// - CrowdOwnerAsks: one run of the service, four phases: no crowd, then a
//   crowd that stays idle, one that trickles a head that never ends (a byte
//   every 100 ms) and one kept alive with a GET /health every 4 s. In each
//   phase the owner's round trip is timed on a fresh connection per request
//   (the crowd reopens what the service closes to make room, so it keeps
//   its size) and on one kept-alive connection. Reports p50 and p99 in µs
//   per phase, and the crowd's p99 over the idle p99.
// - CrowdHookPre: 16 agents, each one call after another on its own
//   kept-alive connection, with no crowd and with an idle crowd of 256.
//
// The goal: under every crowd, the owner's p99 at most 5 ms and within 10×
// of the idle p99; the hooks' p99 at most 5 ms in both. Run on four cores
// as `taskset -c 0-3 build/release/bench/korva-bench
// --benchmark_filter=Crowd` (the service inherits the pinning).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/connection_crowd.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace korva;
using korva::testing::ConnectionCrowd;
using korva::testing::http_request_text;
using korva::testing::HttpConnection;

const std::string kAgentToken = "bench-crowd-agent-token";
constexpr std::size_t kCrowd = 256;
constexpr int kOwnerRequests = 2000;
constexpr int kHookCallsPerAgent = 300;
constexpr int kAgents = 16;

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// korvad over a data folder of the tests' own builder (default rules: a
// read is allowed), with the agent registered.
class Service {
 public:
  Service() {
    raise_descriptor_limit();
    korva::testing::DataFolderSpec spec;
    spec.agents = {{"claude-code", kAgentToken}};
    korva::testing::build_data_folder(home_.path(), spec);
    process_ = std::make_unique<korva::testing::ServiceProcess>(KORVA_KORVAD_BINARY, home_.path());
    if (process_->wait_ready()) {
      port_ = process_->port();
      owner_token_ = process_->owner_token();
    }
  }

  std::uint16_t port() const { return port_; }
  const std::string& owner_token() const { return owner_token_; }

 private:
  korva::testing::TempDir home_;
  std::unique_ptr<korva::testing::ServiceProcess> process_;
  std::uint16_t port_ = 0;
  std::string owner_token_;
};

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[(micros.size() - 1) * 99 / 100]};
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A kept-alive connection as a client keeps one: opened again when the
// service closes it (it does after 100 requests).
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port) {}

  std::optional<korva::testing::HttpReply> exchange(const std::string& request) {
    if (!connection_) connection_ = std::make_unique<HttpConnection>(port_);
    if (!connection_->send(request)) return std::nullopt;
    auto reply = connection_->read_reply();
    if (reply && reply->header("Connection") == "close") connection_.reset();
    return reply;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<HttpConnection> connection_;
};

// The owner's GET /v1/asks, timed from connect to the whole reply on a
// fresh connection each, then on one kept-alive connection. None when a
// request was not answered 200.
std::optional<std::pair<Percentiles, Percentiles>> owner_round(const Service& service) {
  const std::string request =
      http_request_text("GET", "/v1/asks", {{"x-korva-token", service.owner_token()}}, std::nullopt);
  std::vector<double> fresh;
  fresh.reserve(kOwnerRequests);
  for (int i = 0; i < kOwnerRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    HttpConnection connection(service.port());
    if (!connection.send(request)) return std::nullopt;
    const auto reply = connection.read_reply();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "GET /v1/asks: %d %s\n", reply ? reply->status : 0, reply ? reply->body.c_str() : "");
      return std::nullopt;
    }
    fresh.push_back(micros_since(start));
  }
  std::vector<double> kept;
  kept.reserve(kOwnerRequests);
  KeptConnection connection(service.port());
  for (int i = 0; i < kOwnerRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = connection.exchange(request);
    if (!reply || reply->status != 200) return std::nullopt;
    kept.push_back(micros_since(start));
  }
  return std::make_pair(percentiles(std::move(fresh)), percentiles(std::move(kept)));
}

ConnectionCrowd::Options crowd_of(ConnectionCrowd::Kind kind) {
  ConnectionCrowd::Options options;
  options.kind = kind;
  options.count = kCrowd;
  options.tick = std::chrono::milliseconds(100);
  options.period = std::chrono::seconds(4);
  options.reopen = true;
  return options;
}

void BM_CrowdOwnerAsks(benchmark::State& state) {
  Service service;
  if (service.port() == 0 || service.owner_token().empty()) {
    state.SkipWithError("korvad did not start");
    return;
  }
  struct Phase {
    const char* name;
    std::optional<ConnectionCrowd::Kind> crowd;
  };
  const std::vector<Phase> phases = {{"none", std::nullopt},
                                     {"idle", ConnectionCrowd::Kind::Idle},
                                     {"trickle", ConnectionCrowd::Kind::Trickle},
                                     {"keepalive", ConnectionCrowd::Kind::KeepAlive}};
  for (auto _ : state) {
    // A warm-up outside the figures.
    if (!owner_round(service)) {
      state.SkipWithError("GET /v1/asks was not answered");
      return;
    }
    double idle_p99 = 0;
    for (const Phase& phase : phases) {
      std::unique_ptr<ConnectionCrowd> crowd;
      if (phase.crowd) {
        crowd = std::make_unique<ConnectionCrowd>(service.port(), crowd_of(*phase.crowd));
        if (crowd->opened() != kCrowd) {
          state.SkipWithError("the crowd could not connect");
          return;
        }
        // The crowd is in place once its thread has gone round twice (the
        // kept-alive one once every connection was answered).
        (void)crowd->wait_until([&](const ConnectionCrowd::Seen& seen) {
          return seen.ticks >= 2 && (*phase.crowd != ConnectionCrowd::Kind::KeepAlive || seen.replies >= kCrowd);
        });
      }
      const auto round = owner_round(service);
      if (!round) {
        state.SkipWithError("GET /v1/asks was not answered under a crowd");
        return;
      }
      const std::string name = phase.name;
      state.counters[name + "_fresh_p50_us"] = round->first.p50;
      state.counters[name + "_fresh_p99_us"] = round->first.p99;
      state.counters[name + "_kept_p50_us"] = round->second.p50;
      state.counters[name + "_kept_p99_us"] = round->second.p99;
      if (!phase.crowd) {
        idle_p99 = round->first.p99;
      } else if (idle_p99 > 0) {
        state.counters[name + "_fresh_p99_over_idle"] = round->first.p99 / idle_p99;
      }
      if (crowd) state.counters[name + "_crowd_reopened"] = static_cast<double>(crowd->reopened());
    }
  }
}
BENCHMARK(BM_CrowdOwnerAsks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The body Claude Code sends before it runs a Bash command that the rules
// allow (a read).
std::string hook_body(int agent) {
  return R"({"session_id":"crowd-bench-)" + std::to_string(agent) +
         R"(","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Bash","tool_input":{"command":"git status --short"},"tool_use_id":"toolu_crowd)" +
         std::to_string(agent) + R"("})";
}

// kAgents agents, each kHookCallsPerAgent calls on its own kept-alive
// connection; none when a call was not allowed.
std::optional<std::vector<double>> hook_round(const Service& service) {
  std::vector<std::vector<double>> per_agent(kAgents);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    threads.emplace_back([&, a] {
      KeptConnection connection(service.port());
      const std::string request =
          http_request_text("POST", "/v1/hook/pre", {{"x-korva-token", kAgentToken}}, hook_body(a));
      std::vector<double>& mine = per_agent[static_cast<std::size_t>(a)];
      for (int i = 0; i < kHookCallsPerAgent && !failed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = connection.exchange(request);
        if (!reply || reply->status != 200 || reply->body.find(R"("outcome":"allow")") == std::string::npos) {
          if (!failed.exchange(true)) {
            std::fprintf(stderr, "POST /v1/hook/pre: %d %s\n", reply ? reply->status : 0,
                         reply ? reply->body.c_str() : "");
          }
          return;
        }
        mine.push_back(micros_since(start));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return std::nullopt;
  std::vector<double> all;
  for (auto& v : per_agent) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void BM_CrowdHookPre(benchmark::State& state) {
  const bool with_crowd = state.range(0) != 0;
  Service service;
  if (service.port() == 0) {
    state.SkipWithError("korvad did not start");
    return;
  }
  std::unique_ptr<ConnectionCrowd> crowd;
  for (auto _ : state) {
    if (!hook_round(service)) {  // warm-up
      state.SkipWithError("POST /v1/hook/pre was not allowed");
      return;
    }
    if (with_crowd) {
      crowd = std::make_unique<ConnectionCrowd>(service.port(), crowd_of(ConnectionCrowd::Kind::Idle));
      (void)crowd->wait_until([](const ConnectionCrowd::Seen& seen) { return seen.ticks >= 2; });
    }
    const auto start = std::chrono::steady_clock::now();
    auto round = hook_round(service);
    const double seconds = micros_since(start) / 1e6;
    if (!round) {
      state.SkipWithError("POST /v1/hook/pre was not allowed");
      return;
    }
    const Percentiles p = percentiles(*round);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    state.counters["decisions_per_s"] = seconds > 0 ? static_cast<double>(round->size()) / seconds : 0;
  }
}
BENCHMARK(BM_CrowdHookPre)->ArgName("idle_crowd")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace
