// Service tests of the broker's start inside the real korvad: the port the
// environment asks for, the failures that leave the service running without
// a broker, the status route, the cancel providers reaching an engine that
// a reload opens, and the saved copies the history route sees.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/broker/copies/saved_copy.hpp"
#include "core/broker/services/key_vault.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/log_file.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvChanges;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kNotEnabled = R"({"error":"broker_not_enabled"})";

// Gives each test a fresh data folder but starts no service, so a test can first spoil a file,
// fill the vault or save copies and then call start() with the environment it wants. The request
// helpers use service_ unchecked and so need a started service.
class BrokerService : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a socket the other side has closed fails with an error
  // instead of ending the whole test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Members are initialised before this body runs, so home_ already exists; the key
  // build_data_folder returns replaces the default one and later signs the saved copies.
  BrokerService() { key_ = korva::testing::build_data_folder(home_.path()); }

  void start(EnvChanges env) {
    // The vault's user key lives where the test can reach it too.
    env.emplace_back("XDG_CONFIG_HOME", config_.path().string());
    // The new process object is built before the assignment destroys the old one, so a test that
    // starts twice on the same folder calls service_.reset() in between.
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply owner_get(std::string_view target) { return service_->get(target, service_->owner_token()); }
  HttpReply owner_post(std::string_view target, const std::string& body = "{}") {
    return service_->post(target, body, service_->owner_token());
  }

  // The broker's status body; null while it answers otherwise.
  Json status() {
    const HttpReply reply = owner_get("/v1/broker/status");
    if (reply.status != 200) return Json();
    return parse_json(reply.body).value_or(Json());
  }

  std::string log_text() { return read_file_text(log_file_path(home_.path())).value_or(""); }

  std::uint64_t history_copies() {
    const HttpReply reply = owner_get("/v1/history");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = parse_json(reply.body);
    const Json* copies = body ? body->find("copies") : nullptr;
    // 999 marks a missing or wrongly typed count; the tests expect 0 or 2, so such a reply fails
    // instead of passing as zero copies.
    return copies != nullptr && copies->type() == Json::Type::Uint ? copies->as_uint() : 999;
  }

  TempDir home_;
  TempDir config_;
  OwnerKey key_ = korva::testing::test_owner_key();
  // Declared last and so destroyed first: the process object goes before the two folders it works
  // in.
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(BrokerService, PortZeroStartsABrokerOnAPortTheSystemChooses) {
  start({{"KORVA_BROKER_PORT", "0"}});
  const Json body = status();
  ASSERT_TRUE(body.is_object()) << owner_get("/v1/broker/status").body;
  const std::uint64_t port = body.find("port")->as_uint();
  EXPECT_NE(port, 0u);
  EXPECT_NE(port, service_->port());
  EXPECT_EQ(body.find("ca")->as_string(), (home_.path() / "broker-ca.pem").string());
  EXPECT_EQ(body.find("standins")->as_uint(), 0u);
  // Exactly port, ca and standins: a field added to the status has to be added here too.
  EXPECT_EQ(body.size(), 3u);

  // The port serves TLS under the broker's own CA.
  auto reply = korva::testing::raw_tls_exchange(static_cast<std::uint16_t>(port), home_.path() / "broker-ca.pem",
                                                "localhost", "GET /gmail/v1/x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The request carries no credentials, so 401 is the expected answer; getting it shows that the
  // handshake and the HTTP exchange both worked.
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 401 X\r\n")) << *reply;

  // The other broker routes answer; nothing is printed.
  EXPECT_EQ(owner_get("/v1/broker/connections").body, R"({"connections":[]})");
  EXPECT_EQ(owner_get("/v1/broker/copies").body, R"({"copies":[]})");
  EXPECT_EQ(owner_get("/v1/broker/x").body, R"({"error":"not_found"})");
  EXPECT_EQ(owner_post("/v1/broker/status").status, 404);
  EXPECT_EQ(service_->err_text().find("broker"), std::string::npos) << service_->err_text();
  // Only the owner reaches the routes.
  EXPECT_NE(service_->get("/v1/broker/status", service_->connector_token()).status, 200);
}

TEST_F(BrokerService, ValuesThatAreNoPortStartNoBrokerAndSayNothing) {
  // 65536 is one past the largest 16-bit port, and the empty optional leaves the variable unset.
  for (const std::optional<std::string> value : {std::optional<std::string>("65536"), std::optional<std::string>("abc"),
                                                  std::optional<std::string>("-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    start({{"KORVA_BROKER_PORT", value}});
    // Real routes and the bare prefix get the same answer without a broker, whereas a running
    // broker answers an unknown route with not_found.
    for (const char* target : {"/v1/broker/status", "/v1/broker/connections", "/v1/broker/"}) {
      const HttpReply reply = owner_get(target);
      EXPECT_EQ(reply.status, 404) << target;
      EXPECT_EQ(reply.body, kNotEnabled) << target;
    }
    EXPECT_EQ(service_->err_text().find("broker"), std::string::npos) << service_->err_text();
    // No certificate on disk means the start stopped before it saved a CA.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "broker-ca.pem"));
    service_.reset();
  }
  // The four runs share home_, so one look at the log after the loop covers them all.
  EXPECT_EQ(log_text().find("broker"), std::string::npos);
}

TEST_F(BrokerService, APortInUseIsSaidAndTheServiceRunsOn) {
  // This socket holds its port until after start(), which makes the broker's own bind fail.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  // The address was bound with port 0, so the system chose one; getsockname reads it back in
  // network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);

  start({{"KORVA_BROKER_PORT", std::to_string(ntohs(address.sin_port))}});
  EXPECT_EQ(owner_get("/v1/broker/status").body, kNotEnabled);
  ::close(holder);
  EXPECT_NE(service_->err_text().find("korvad: broker bind: "), std::string::npos) << service_->err_text();
  EXPECT_NE(log_text().find("korvad: broker bind: "), std::string::npos) << log_text();
}

TEST_F(BrokerService, ACaKeyThatCannotBeWrittenIsSaidAndTheServiceRunsOn) {
  // A directory in the key's place: the write fails even for root.
  std::filesystem::create_directories(home_.path() / "broker-ca.key");
  start({{"KORVA_BROKER_PORT", "0"}});
  EXPECT_EQ(owner_get("/health").status, 200);
  EXPECT_EQ(owner_get("/v1/broker/status").body, kNotEnabled);
  EXPECT_NE(service_->err_text().find("korvad: broker TLS: "), std::string::npos) << service_->err_text();
  EXPECT_NE(log_text().find("korvad: broker TLS: "), std::string::npos) << log_text();
}

TEST_F(BrokerService, AnEngineOpenedByReloadGetsTheBrokersCancelProviders) {
  // The payment service's main key, in the vault the service will open.
  {
    // The key path lies under the folder start() passes as XDG_CONFIG_HOME, so the service finds
    // the same key for this vault. The enclosing block destroys the vault object before the
    // service starts.
    DpapiVault vault(home_.path() / "vault.json", config_.path() / "halvion-korva" / "user-protect.key");
    ASSERT_TRUE(vault.put("stripe-main", as_bytes(std::string_view("sk_test_main"))).has_value());
  }
  korva::testing::FakeUpstream stripe;
  stripe.set_responder([](const korva::testing::RecordedRequest&) {
    return korva::testing::ScriptedReply{200, {}, R"({"id":"pi_9","status":"canceled"})"};
  });

  // Rules that do not verify: no engine at start.
  const std::filesystem::path rules = home_.path() / kRulesSignedFile;
  const std::string good_rules = read_file_text(rules).value();
  std::string bad_rules = good_rules;
  // Turns "base." into "bBse.": one changed byte, with the length kept, is enough for the
  // signature check to fail.
  bad_rules[bad_rules.find("base.") + 1] = 'B';
  korva::testing::write_file(rules, bad_rules);

  start({{"KORVA_BROKER_PORT", "0"},
         {"KORVA_BROKER_UPSTREAM_STRIPE", "http://127.0.0.1:" + std::to_string(stripe.port())}});
  // The broker is up although no engine is, so its providers have to be handed over later, when
  // the reload opens one.
  ASSERT_TRUE(status().is_object()) << service_->err_text();
  // The override is noted, without the key.
  EXPECT_NE(log_text().find("korvad: broker upstream for stripe: http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log_text().find("sk_test_main"), std::string::npos);

  korva::testing::write_file(rules, good_rules);
  ASSERT_EQ(owner_post("/v1/reload").body, R"({"ok":true})");
  // Records a lasting effect for the later stop to undo; the part of the handle after the colon,
  // pi_9, reappears in the cancel path.
  const HttpReply effect =
      service_->post("/v1/hook/effect",
                     R"({"agent":"mcp:broker","service":"stripe","effect":"lasting","handle":"stripe-pi:pi_9"})",
                     service_->connector_token());
  ASSERT_EQ(effect.status, 200) << effect.body;

  ASSERT_EQ(owner_post("/v1/kill").status, 200);
  // The stop reached the payment service's provider, which cancelled the
  // payment with the real key.
  const auto requests = stripe.requests();
  // The requests are read straight after the reply with no waiting, so the cancel must have been
  // sent before /v1/kill answers.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/payment_intents/pi_9/cancel");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk_test_main");
  EXPECT_EQ(status().find("standins")->as_uint(), 0u);
}

TEST_F(BrokerService, TheHistoryRouteSeesTheBrokersCopies) {
  CopyStore store;
  store.owner_pubkey = key_.public_key_hex();
  store.folder = home_.path();
  for (const char* id : {"copy-00000000000000a1", "copy-00000000000000a2"}) {
    SavedCopy copy;
    copy.id = id;
    copy.conn = "0a1b2c3d4e5f";
    copy.doc_id = "doc";
    copy.ts = unix_now();  // recent: retention keeps it
    copy.text = "text\n";
    // The digest is taken from the final text and before sign_saved_copy, so the copy is complete
    // when it is signed.
    copy.text_sha256 = sha256_hex(copy.text);
    append_saved_copy(store, sign_saved_copy(key_, copy));
  }
  ASSERT_TRUE(save_copy_store(store).has_value());

  start({});
  // Without a broker the route counts none, though two copies are on disk.
  EXPECT_EQ(history_copies(), 0u);
  service_.reset();
  start({{"KORVA_BROKER_PORT", "0"}});
  EXPECT_EQ(history_copies(), 2u);
}

}  // namespace
}  // namespace korva
