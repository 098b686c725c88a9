// The broker in an agent's request path. Each iteration makes two calls,
// each on a new TLS connection (the broker serves one request per
// connection): straight to a TLS fake of the payment service, and through
// the broker, which asks for a decision, takes the real key from the vault,
// calls the same fake and reports the result. The counters give the median
// and 99th percentile of both, the ratio of the medians and the milliseconds
// the broker adds.
//
// Two set-ups: the real korvad deciding with its rules and ledger, and the
// broker started in this process with a fake hook server that allows every
// call, so the broker's own share can be told apart from that of the
// decision and the ledger. That fake answers on the thread that accepted
// the connection, with one write: the HTTP library's server hands every
// connection to a pool thread and writes head and body apart, and that
// work, done twice per brokered call, would count as the broker's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/broker_start.hpp"
#include "core/broker/services/standin.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using korva::testing::FakeUpstream;
using korva::testing::RecordedRequest;
using korva::testing::ScriptedReply;
using korva::testing::TempDir;

constexpr std::string_view kRealKey = "sk_live_bench_real_key_0001";

// A balance reply of exactly 1 KiB.
std::string balance_body() {
  const std::string head = R"({"object":"balance","available":[{"amount":0,"currency":"eur"}],"pad":")";
  const std::string tail = "\"}";
  return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}

// The TLS fake upstream with its own test CA.
struct TlsUpstream {
  TlsUpstream() {
    ca_file = ca.write_cert(dir.path() / "upstream-ca.pem");
    server = std::make_unique<FakeUpstream>(ca.issue_localhost());
    server->set_responder([body = balance_body()](const RecordedRequest& r) {
      if (r.method == "GET" && r.target == "/v1/balance") return ScriptedReply{200, {}, body};
      return ScriptedReply{404, {}, "{}"};
    });
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server->port()); }

  TempDir dir;
  korva::testing::TestCa ca;
  std::filesystem::path ca_file;
  std::unique_ptr<FakeUpstream> server;
};

std::string balance_request(std::string_view target, std::string_view key) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(key) +
         "\r\nConnection: close\r\n\r\n";
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * fraction)];
}

// Runs the alternating calls and fills the counters; a call that does not
// come back with 200 ends the run with an error.
void run_pairs(benchmark::State& state, const TlsUpstream& upstream, std::uint16_t broker_port,
               const std::filesystem::path& broker_ca, const std::string& standin) {
  const std::string direct_request = balance_request("/v1/balance", kRealKey);
  const std::string proxied_request = balance_request("/stripe/v1/balance", standin);
  std::vector<double> direct_ms;
  std::vector<double> proxied_ms;
  const auto timed = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = call();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return std::make_pair(reply, took.count());
  };
  for (auto _ : state) {
    const auto [direct, direct_took] = timed([&] {
      return korva::testing::raw_tls_exchange(upstream.server->port(), upstream.ca_file, "127.0.0.1", direct_request);
    });
    const auto [proxied, proxied_took] = timed([&] {
      return korva::testing::raw_tls_exchange(broker_port, broker_ca, "127.0.0.1", proxied_request);
    });
    if (!direct || !direct->starts_with("HTTP/1.1 200")) {
      state.SkipWithError("the direct call failed");
      return;
    }
    if (!proxied || !proxied->starts_with("HTTP/1.1 200")) {
      const std::string why = proxied ? proxied->substr(0, proxied->find("\r\n")) : proxied.error();
      state.SkipWithError(("the brokered call failed: " + why).c_str());
      return;
    }
    direct_ms.push_back(direct_took);
    proxied_ms.push_back(proxied_took);
  }
  const double direct_p50 = percentile(direct_ms, 0.5);
  const double proxied_p50 = percentile(proxied_ms, 0.5);
  const double direct_p99 = percentile(direct_ms, 0.99);
  const double proxied_p99 = percentile(proxied_ms, 0.99);
  state.counters["direct_p50_ms"] = direct_p50;
  state.counters["direct_p99_ms"] = direct_p99;
  state.counters["proxied_p50_ms"] = proxied_p50;
  state.counters["proxied_p99_ms"] = proxied_p99;
  state.counters["ratio_p50"] = direct_p50 > 0 ? proxied_p50 / direct_p50 : 0;
  state.counters["added_p50_ms"] = proxied_p50 - direct_p50;
  state.counters["added_p99_ms"] = proxied_p99 - direct_p99;
}

// The real korvad with the broker; its rules allow reads, and the real key
// is stored through the owner's stand-in route.
void BM_BrokerThroughKorvad(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir home;
  TempDir config;
  korva::testing::build_data_folder(home.path());
  const std::vector<korva::testing::RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow}};
  RuleSet rules = korva::testing::rule_set_from_rows(rows);
  rules.settings.origin_lock = false;
  korva::testing::write_signed_rules(home.path(), korva::testing::test_owner_key(), rules);
  TlsUpstream upstream;
  korva::testing::ServiceProcess korvad(KORVA_KORVAD_BINARY, home.path(), {"run"},
                                        {{"XDG_CONFIG_HOME", config.path().string()},
                                         {"KORVA_BROKER_PORT", "0"},
                                         {"KORVA_BROKER_UPSTREAM_STRIPE", upstream.base()},
                                         {"KORVA_BROKER_UPSTREAM_CA", upstream.ca_file.string()}});
  if (!korvad.wait_ready()) {
    state.SkipWithError("korvad did not start");
    return;
  }
  const auto made = parse_json(korvad
                                   .post("/v1/broker/standin",
                                         R"({"service":"stripe","secret":")" + std::string(kRealKey) + "\"}",
                                         korvad.owner_token())
                                   .body);
  const auto status = parse_json(korvad.get("/v1/broker/status", korvad.owner_token()).body);
  const Json* port_value = status ? status->find("port") : nullptr;
  std::optional<std::int64_t> port;
  if (port_value != nullptr) {
    if (const auto read = read_i64(*port_value)) port = *read;
  }
  if (!made || json_str_ref(*made, "standin").empty() || !port || *port <= 0 || *port > 65535) {
    state.SkipWithError("the broker gave no stand-in or no port");
    return;
  }
  run_pairs(state, upstream, static_cast<std::uint16_t>(*port), home.path() / "broker-ca.pem",
            std::string(json_str_ref(*made, "standin")));
}
BENCHMARK(BM_BrokerThroughKorvad)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The broker in this process; a fake hook server allows every call and
// takes every report.
void BM_BrokerWithFakeHooks(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  TlsUpstream upstream;
  korva::testing::PeerScript script;
  script.respond = [](const std::string& request) {
    const std::string body = request.starts_with("POST /v1/hook/pre ")
                                 ? R"({"outcome":"allow","reason":"RuleAllow"})"
                                 : R"({"ok":true})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  korva::testing::RawHttpPeer hooks(script);
  BrokerStartArgs args;
  args.data_dir = dir.path();
  args.service_port = hooks.port();
  args.connector_token = std::string(64, 'c');
  args.user_key_path = dir.path() / "keys" / "user-protect.key";
  args.upstream_override = [base = upstream.base()](std::string_view service) -> std::optional<std::string> {
    if (service == "stripe") return base;
    return std::nullopt;
  };
  args.upstream_ca_file = upstream.ca_file;
  // The broker's thread outlives this run; its state stays with it.
  static std::vector<BrokerStarted> kept;
  auto started = launch_broker(args);
  if (!started) {
    state.SkipWithError(("the broker did not start: " + started.error()).c_str());
    return;
  }
  {
    std::lock_guard lock(started->state->vault.mutex);
    (void)started->state->vault.vault->put("stripe-main", as_bytes(kRealKey));
  }
  const std::string standin = new_standin(started->state->standins, "stripe", "stripe-main");
  run_pairs(state, upstream, started->port, started->ca_path, standin);
  kept.push_back(std::move(*started));
}
BENCHMARK(BM_BrokerWithFakeHooks)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korva
