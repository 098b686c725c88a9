// Service tests of bodies the agents' client libraries send in chunks
// through the real korvad's broker: the decision reads the decoded body,
// and the upstream receives exactly the bytes that were decided, whole.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using korva::testing::EnvChanges;
using korva::testing::FakeUpstream;
using korva::testing::HttpReply;
using korva::testing::RecordedRequest;
using korva::testing::RuleRow;
using korva::testing::ScriptedReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// The body in chunks of at most `size` bytes, with an extension on the
// first and a trailer after the last, as a streaming client may send it.
std::string in_chunks(std::string_view body, std::size_t size) {
  std::string out;
  bool first = true;
  while (!body.empty()) {
    const std::string_view piece = body.substr(0, size);
    char length[32];
    std::snprintf(length, sizeof length, "%zx", piece.size());
    out += length;
    if (first) out += ";part=1";
    first = false;
    out += "\r\n";
    out += piece;
    out += "\r\n";
    body.remove_prefix(piece.size());
  }
  return out + "0\r\nX-Checksum: none\r\n\r\n";
}

class BrokerChunkedBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  BrokerChunkedBodies() {
    korva::testing::build_data_folder(home_.path());
    const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                       {"base.write", ActionKind::Write, Mode::Allow},
                                       {"base.share", ActionKind::Share, Mode::Allow},
                                       {"base.pay", ActionKind::Pay, Mode::Ask}};
    RuleSet rules = korva::testing::rule_set_from_rows(rows);
    rules.settings.origin_lock = false;
    korva::testing::write_signed_rules(home_.path(), korva::testing::test_owner_key(), rules);
    const std::filesystem::path ca_file = ca_.write_cert(tls_dir_.path() / "upstream-ca.pem");
    EnvChanges env;
    env.emplace_back("XDG_CONFIG_HOME", config_.path().string());
    env.emplace_back("KORVA_BROKER_PORT", "0");
    env.emplace_back("KORVA_BROKER_UPSTREAM_CA", ca_file.string());
    env.emplace_back("KORVA_BROKER_UPSTREAM_STRIPE", "https://127.0.0.1:" + std::to_string(stripe_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_DRIVE", "http://127.0.0.1:" + std::to_string(drive_.port()));
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
  }

  void SetUp() override {
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    const HttpReply got = service_->get("/v1/broker/status", service_->owner_token());
    ASSERT_EQ(got.status, 200) << got.body << service_->err_text();
    broker_port_ = static_cast<std::uint16_t>(parse_json(got.body)->find("port")->as_uint());
  }

  HttpReply owner_post(std::string_view target, const std::string& body) {
    return service_->post(target, body, service_->owner_token());
  }

  std::string standin(std::string_view service, std::string_view secret) {
    const auto made = parse_json(owner_post("/v1/broker/standin", R"({"service":")" + std::string(service) +
                                                                      R"(","secret":")" + std::string(secret) + "\"}")
                                     .body);
    EXPECT_TRUE(made.has_value());
    return made ? std::string(json_str_ref(*made, "standin")) : std::string();
  }

  // Sends a request whose body goes in chunks; gives the status and the
  // reply body.
  std::pair<int, std::string> send_chunked(const std::string& target, const std::string& key,
                                           std::string_view type, std::string_view body, std::size_t chunk,
                                           const std::string& method = "POST") {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                                "\r\nContent-Type: " + std::string(type) +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + in_chunks(body, chunk);
    auto raw = korva::testing::raw_tls_exchange(broker_port_, home_.path() / "broker-ca.pem", "127.0.0.1", request);
    EXPECT_TRUE(raw.has_value()) << raw.error();
    if (!raw || raw->size() < 12) return {0, ""};
    const std::size_t blank = raw->find("\r\n\r\n");
    return {std::stoi(raw->substr(9, 3)), blank == std::string::npos ? "" : raw->substr(blank + 4)};
  }

  TempDir home_;
  TempDir config_;
  TempDir tls_dir_;
  korva::testing::TestCa ca_;
  FakeUpstream stripe_{ca_.issue_localhost()};
  FakeUpstream drive_;
  std::unique_ptr<ServiceProcess> service_;
  std::uint16_t broker_port_ = 0;
};

TEST_F(BrokerChunkedBodies, AChunkedPaymentIsAskedWithItsAmountAndSentWhole) {
  stripe_.set_responder([](const RecordedRequest&) {
    return ScriptedReply{200, {}, R"({"id":"pi_9","object":"payment_intent","status":"requires_confirmation"})"};
  });
  const std::string key = standin("stripe", "sk_live_chunkedKEY");

  // The person is asked, with the amount the chunks carry, and nothing is
  // sent.
  const std::string large = "amount=50000&currency=eur&description=" + std::string(3000, 'D');
  const auto asked = send_chunked("/stripe/v1/payment_intents", key, kForm, large, 11);
  ASSERT_EQ(asked.first, 403) << asked.second;
  const auto refusal = parse_json(asked.second);
  ASSERT_TRUE(refusal.has_value()) << asked.second;
  // The payment service's own error shape holds Korva's members.
  const Json* error = refusal->find("error");
  ASSERT_TRUE(error != nullptr && error->is_object()) << asked.second;
  EXPECT_EQ(json_str_ref(*error, "outcome"), "ask") << asked.second;
  const std::string ask_id(json_str_ref(*error, "ask_id"));
  ASSERT_FALSE(ask_id.empty()) << asked.second;
  EXPECT_TRUE(stripe_.requests().empty());
  const HttpReply asks = service_->get("/v1/asks", service_->owner_token());
  EXPECT_NE(asks.body.find("50000"), std::string::npos) << asks.body;

  // Answered yes, the same call goes through with the whole body.
  ASSERT_EQ(owner_post("/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":true})").status, 200);
  const auto paid = send_chunked("/stripe/v1/payment_intents", key, kForm, large, 11);
  ASSERT_EQ(paid.first, 200) << paid.second;
  ASSERT_EQ(stripe_.requests().size(), 1u);
  EXPECT_EQ(stripe_.requests()[0].body, large);
  EXPECT_EQ(stripe_.requests()[0].header("content-length"), std::to_string(large.size()));
  EXPECT_FALSE(stripe_.requests()[0].header("transfer-encoding").has_value());
}

TEST_F(BrokerChunkedBodies, AChunkedUploadArrivesWhole) {
  drive_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"id":"file_1"})"}; });
  const std::string key = standin("drive", "drive-token");
  std::string file = R"({"name":"report","description":")";
  for (int i = 0; i < 40000; ++i) file += static_cast<char>('a' + i % 26);
  file += "\"}";
  const auto uploaded = send_chunked("/drive/drive/v3/files/f1", key, "application/json", file, 16 * 1024, "PATCH");
  ASSERT_EQ(uploaded.first, 200) << uploaded.second;
  ASSERT_EQ(drive_.requests().size(), 1u);
  EXPECT_EQ(drive_.requests()[0].body.size(), file.size());
  EXPECT_EQ(drive_.requests()[0].body, file);
}

}  // namespace
}  // namespace korva
