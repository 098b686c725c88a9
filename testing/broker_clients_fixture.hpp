// The broker as agents' client libraries meet it: a data folder with its
// rules, fakes for every upstream (each exchange, Stripe, Gmail, Drive), the
// real korvad started against them, and the agent's side of the broker.
// The client-library fixture runs steps of testing/sdk/broker_clients.mjs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva::broker_clients_test {

using korva::testing::EnvChanges;
using korva::testing::FakeUpstream;
using korva::testing::HttpReply;
using korva::testing::RecordedRequest;
using korva::testing::RuleRow;
using korva::testing::ScriptedReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kSecret = "sk_live_Q7RECOGNISABLEx9secretKEY";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

struct AgentReply {
  int status = 0;
  std::string raw;
  std::string head;
  std::string body;
};

class BrokerClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  explicit BrokerClients(Mode pay = Mode::Allow) {
    korva::testing::build_data_folder(home_.path());
    const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                       {"base.write", ActionKind::Write, Mode::Allow},
                                       {"base.pay", ActionKind::Pay, pay},
                                       {"base.trade", ActionKind::Trade, Mode::Allow},
                                       {"base.withdraw", ActionKind::Withdraw, Mode::Never}};
    RuleSet rules = korva::testing::rule_set_from_rows(rows);
    rules.settings.origin_lock = false;
    korva::testing::write_signed_rules(home_.path(), korva::testing::test_owner_key(), rules);
    ca_file_ = ca_.write_cert(tls_dir_.path() / "upstream-ca.pem");
  }

  void start() {
    EnvChanges env;
    env.emplace_back("XDG_CONFIG_HOME", config_.path().string());
    env.emplace_back("KORVA_BROKER_PORT", "0");
    env.emplace_back("KORVA_BROKER_UPSTREAM_CA", ca_file_.string());
    env.emplace_back("KORVA_BROKER_UPSTREAM_STRIPE", "https://127.0.0.1:" + std::to_string(stripe_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_KRAKEN", "https://127.0.0.1:" + std::to_string(kraken_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_BINANCE", "https://127.0.0.1:" + std::to_string(binance_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_GMAIL", "https://127.0.0.1:" + std::to_string(gmail_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_DRIVE", "https://127.0.0.1:" + std::to_string(drive_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_OKX", "https://127.0.0.1:" + std::to_string(okx_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_BYBIT", "https://127.0.0.1:" + std::to_string(bybit_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_KUCOIN", "https://127.0.0.1:" + std::to_string(kucoin_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_BITFINEX", "https://127.0.0.1:" + std::to_string(bitfinex_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_BITGET", "https://127.0.0.1:" + std::to_string(bitget_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_BITSTAMP", "https://127.0.0.1:" + std::to_string(bitstamp_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_COINBASE", "https://127.0.0.1:" + std::to_string(coinbase_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_CRYPTOCOM", "https://127.0.0.1:" + std::to_string(cryptocom_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_GATE", "https://127.0.0.1:" + std::to_string(gate_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_GEMINI", "https://127.0.0.1:" + std::to_string(gemini_.port()));
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    const HttpReply status = owner_get("/v1/broker/status");
    ASSERT_EQ(status.status, 200) << status.body << service_->err_text();
    broker_port_ = static_cast<std::uint16_t>(parse_json(status.body)->find("port")->as_uint());
  }

  HttpReply owner_get(std::string_view target) { return service_->get(target, service_->owner_token()); }
  HttpReply owner_post(std::string_view target, const std::string& body = "{}") {
    return service_->post(target, body, service_->owner_token());
  }
  std::string standin(std::string_view service, std::string_view secret) {
    const auto made = parse_json(owner_post("/v1/broker/standin", R"({"service":")" + std::string(service) +
                                                                      R"(","secret":")" + std::string(secret) + "\"}")
                                     .body);
    EXPECT_TRUE(made.has_value());
    return made ? std::string(json_str_ref(*made, "standin")) : std::string();
  }

  // The agent's side: TLS that trusts only broker-ca.pem; the head as
  // written, Content-Length added when `body` is given.
  AgentReply agent(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::optional<std::string> body = std::nullopt) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n" + body.value_or("");
    auto raw = korva::testing::raw_tls_exchange(broker_port_, home_.path() / "broker-ca.pem", "127.0.0.1", request);
    EXPECT_TRUE(raw.has_value()) << raw.error();
    AgentReply reply;
    if (!raw || raw->size() < 12) return reply;
    reply.raw = *raw;
    reply.status = std::stoi(raw->substr(9, 3));
    const std::size_t blank = raw->find("\r\n\r\n");
    reply.head = raw->substr(0, blank);
    if (blank != std::string::npos) reply.body = raw->substr(blank + 4);
    seen_ += *raw;
    return reply;
  }

  std::size_t decisions() { return korva::testing::ledger_bodies(home_.path(), "decision").size(); }

  TempDir home_;
  TempDir config_;
  TempDir tls_dir_;
  korva::testing::TestCa ca_;
  std::filesystem::path ca_file_;
  FakeUpstream stripe_{ca_.issue_localhost()};
  FakeUpstream kraken_{ca_.issue_localhost()};
  FakeUpstream binance_{ca_.issue_localhost()};
  FakeUpstream gmail_{ca_.issue_localhost()};
  FakeUpstream drive_{ca_.issue_localhost()};
  FakeUpstream okx_{ca_.issue_localhost()};
  FakeUpstream bybit_{ca_.issue_localhost()};
  FakeUpstream kucoin_{ca_.issue_localhost()};
  FakeUpstream bitfinex_{ca_.issue_localhost()};
  FakeUpstream bitget_{ca_.issue_localhost()};
  FakeUpstream bitstamp_{ca_.issue_localhost()};
  FakeUpstream coinbase_{ca_.issue_localhost()};
  FakeUpstream cryptocom_{ca_.issue_localhost()};
  FakeUpstream gate_{ca_.issue_localhost()};
  FakeUpstream gemini_{ca_.issue_localhost()};
  std::unique_ptr<ServiceProcess> service_;
  std::uint16_t broker_port_ = 0;
  std::string seen_;
};

inline bool has_header(const RecordedRequest& r, std::string_view name) { return r.header(name).has_value(); }

#ifdef KORVA_SDK_DIR

// The real client libraries, set up as the README says, against the broker
// and fakes that answer as the services do.
class BrokerClientLibraries : public BrokerClients {
 protected:
  BrokerClientLibraries() : BrokerClients(Mode::Ask) {}

  // Runs steps of broker_clients.mjs in one program and gives their JSON
  // lines in order.
  std::vector<Json> clients(const std::vector<std::string>& steps, const std::string& key, EnvChanges extra = {}) {
    std::vector<std::string> args{std::string(KORVA_SDK_DIR) + "/broker_clients.mjs"};
    args.insert(args.end(), steps.begin(), steps.end());
    EnvChanges env{{"KORVA_BROKER_PORT", std::to_string(broker_port_)},
                   {"KORVA_STANDIN", key},
                   {"NODE_EXTRA_CA_CERTS", (home_.path() / "broker-ca.pem").string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    ServiceProcess node(KORVA_NODE_BINARY, home_.path(), args, env);
    EXPECT_EQ(node.wait_exit(std::chrono::seconds(120)), 0) << node.err_text();
    const std::string out = node.out_text();
    seen_ += out;
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? out.size() : end + 1;
      if (line.empty()) continue;
      auto parsed = parse_json(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      lines.push_back(parsed ? std::move(*parsed) : Json());
    }
    EXPECT_EQ(lines.size(), steps.size()) << out << node.err_text();
    lines.resize(steps.size());
    return lines;
  }
  Json client(std::string_view step, const std::string& key, EnvChanges extra = {}) {
    return clients({std::string(step)}, key, std::move(extra))[0];
  }

  static bool ok(const Json& step) {
    const Json* flag = step.find("ok");
    return flag != nullptr && flag->is_bool() && flag->as_bool();
  }
};

#endif  // KORVA_SDK_DIR

}  // namespace korva::broker_clients_test
