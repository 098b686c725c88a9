/*
 * Runs launch_broker in-process on a temporary data folder and checks what it leaves behind: the
 * shared state, the files, the log lines and the provider maps. Each test fills the folder or
 * adjusts the start arguments first, because everything is read during that one call. Two tests
 * cover successful starts, one covers the two failures that carry a message, and the last sends a
 * request over TLS to show that the accept thread reaches the default handler. No request goes to
 * an upstream address here; only the table entries are compared.
 */
#include "core/broker/broker_start.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/broker/broker_cancel.hpp"
#include "core/broker/copies/saved_copy.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/log_file.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;

// GoogleTest builds a new fixture for each test, so every test starts with its own empty folder
// and no vault, key or log carries over.
class BrokerStartTest : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the whole
  // process. Ignored, it becomes an ordinary write error. The setting is process-wide, so once per
  // suite is enough.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // The broker port stays 0, so the system picks a free one and brokers started by several tests
  // do not collide. The protection key path is moved into the temporary folder because its default
  // is the user's own key path.
  BrokerStartArgs args() {
    BrokerStartArgs a;
    a.data_dir = dir_.path();
    a.service_port = 4321;
    a.connector_token = std::string(64, 'c');
    a.user_key_path = dir_.path() / "keys" / "user-protect.key";
    return a;
  }

  std::string log_text() { return read_file_text(log_file_path(dir_.path())).value_or(""); }

  TempDir dir_;
};

TEST_F(BrokerStartTest, BuildsTheStateFromTheDataFolder) {
  const OwnerKey key = korva::testing::test_owner_key();
  // The key has to be on disk before the launch, which loads it from the folder and opens the copy
  // store with its public half.
  korva::testing::write_owner_key(dir_.path(), key);
  // Two copies from an earlier run.
  auto earlier = open_copy_store(dir_.path(), key.public_key_hex());
  for (const char* id : {"copy-1", "copy-2"}) {
    SavedCopy copy;
    copy.id = id;
    copy.text_sha256 = sha256_hex("");
    append_saved_copy(*earlier, sign_saved_copy(key, copy));
  }
  // The launch opens a store of its own from the folder, so copies held only in this object would
  // not be counted.
  ASSERT_TRUE(save_copy_store(*earlier).has_value());
  // The secrets of connections of an earlier run, and a main key.
  {
    // Same file and same key path as the launch will use. With another key the vault could count
    // as broken, and then the stale entries would be kept.
    DpapiVault vault(dir_.path() / "vault.json", dir_.path() / "keys" / "user-protect.key");
    for (const char* name : {"connect-0a0b0c0d0e0f", "connect-111111111111", "stripe-main"}) {
      ASSERT_TRUE(vault.put(name, as_bytes(std::string_view("secret"))).has_value());
    }
  }
  // A cap that must hold although losses.db cannot be opened.
  std::ofstream(dir_.path() / "crypto.json") << R"({"pairs":["BTCUSD"],"daily_loss_cap_cents":5000})";
  // A directory in the file's place makes the open fail whatever rights the test runs with.
  std::filesystem::create_directories(dir_.path() / "losses.db");

  auto a = args();
  // One fixed service and one exchange, so both loops that fill the table meet an override;
  // nullopt leaves the built-in address.
  a.upstream_override = [](std::string_view service) -> std::optional<std::string> {
    if (service == "docs") return "http://127.0.0.1:7001";
    if (service == "kraken") return "http://127.0.0.1:7002";
    return std::nullopt;
  };
  auto started = launch_broker(a);
  ASSERT_TRUE(started.has_value()) << started.error();
  const BrokerState& state = *started->state;

  EXPECT_EQ(state.service_port, 4321);
  EXPECT_EQ(state.connector_token, std::string(64, 'c'));
  ASSERT_TRUE(state.owner_key.has_value());
  EXPECT_EQ(state.copies->owner_pubkey, key.public_key_hex());
  EXPECT_EQ(state.copies->docs.size(), 2u);
  EXPECT_EQ(state.copies->folder, dir_.path());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "broker-ca.pem"));

  // Only the main key is left in the vault.
  EXPECT_EQ(load_vault_map(dir_.path() / "vault.json").size(), 1u);
  EXPECT_EQ(load_vault_map(dir_.path() / "vault.json").count("stripe-main"), 1u);

  EXPECT_FALSE(state.orders.losses.has_value());
  EXPECT_EQ(state.orders.daily_loss_cap_cents, 5000);
  EXPECT_EQ(state.orders.policy.pairs, std::vector<std::string>{"BTCUSD"});

  // The upstream table: overrides, built-ins and every exchange profile.
  EXPECT_EQ(state.upstreams.at("docs"), "http://127.0.0.1:7001");
  EXPECT_EQ(state.upstreams.at("kraken"), "http://127.0.0.1:7002");
  EXPECT_EQ(state.upstreams.at("gmail"), builtin_upstream("gmail"));
  EXPECT_EQ(state.upstreams.at("stripe"), builtin_upstream("stripe"));
  EXPECT_EQ(state.upstreams.at("binance"), lookup_profile("binance")->hosts.live);
  // Five fixed services (gmail, drive, docs, meta, stripe) plus one entry per profile. The table
  // is keyed by id, so a profile sharing a fixed service's id would make the sum too large.
  EXPECT_EQ(state.upstreams.size(), 5 + profile_ids().size());
  // Each override in force is noted once, with its address and nothing else.
  const std::string log = log_text();
  EXPECT_NE(log.find("korvad: broker upstream for docs: http://127.0.0.1:7001"), std::string::npos) << log;
  EXPECT_NE(log.find("korvad: broker upstream for kraken: http://127.0.0.1:7002"), std::string::npos) << log;
  // Gmail kept its built-in address, and only overrides are logged. The next check looks for the
  // value stored under all three vault names.
  EXPECT_EQ(log.find("gmail"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(BrokerStartTest, CancelProvidersGoToTheServiceAndToAnOpenEngine) {
  CancelProviders service;
  CancelProviders engine;
  // A placeholder that must survive: the launch assigns entries by name and must not clear the
  // engine's map.
  engine["docs"] = nullptr;
  auto a = args();
  a.service_providers = &service;
  a.engine_providers = &engine;
  auto started = launch_broker(a);
  ASSERT_TRUE(started.has_value()) << started.error();

  std::set<std::string> expected = {"gmail", "drive", "meta", "stripe"};
  for (const std::string& id : profile_ids()) expected.insert(id);
  std::set<std::string> got;
  for (const auto& [name, provider] : service) {
    got.insert(name);
    // The cast gives null for any other provider type, so the assertion stops the test before the
    // pointer is used.
    auto* broker = dynamic_cast<BrokerCancelProvider*>(provider.get());
    ASSERT_NE(broker, nullptr) << name;
    EXPECT_EQ(broker->service(), name);
    EXPECT_EQ(broker->vault_name(), name + "-main");
    // The engine holds the very same providers, over the broker's state.
    EXPECT_EQ(engine.at(name), provider);
  }
  EXPECT_EQ(got, expected);
  // Documents have no cancel; what was there stays.
  EXPECT_EQ(service.count("docs"), 0u);
  EXPECT_EQ(engine.count("docs"), 1u);

  // Without an engine only the service keeps them.
  TempDir other;
  CancelProviders alone;
  // The first broker is still listening; a second folder and port 0 let both run side by side.
  a.data_dir = other.path();
  a.engine_providers = nullptr;
  a.service_providers = &alone;
  ASSERT_TRUE(launch_broker(a).has_value());
  EXPECT_EQ(alone.size(), expected.size());
}

TEST_F(BrokerStartTest, FailuresGiveTheLineToSayOrNone) {
  // A port another socket listens on.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // The port is left at zero, so the system chooses one, and getsockname reads it back for the
  // broker to collide with.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto a = args();
  a.broker_port = ntohs(address.sin_port);
  // The holder is closed only after this call, since the port must be in use while the broker
  // tries to bind.
  auto taken = launch_broker(a);
  ::close(holder);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("korvad: broker bind: ")) << taken.error();
  // Longer than the prefix means that a reason follows it.
  EXPECT_GT(taken.error().size(), std::string_view("korvad: broker bind: ").size());

  // A CA key that cannot be written, even by root.
  TempDir blocked;
  std::filesystem::create_directories(blocked.path() / "broker-ca.key");
  a = args();
  a.data_dir = blocked.path();
  CancelProviders service;
  a.service_providers = &service;
  auto tls = launch_broker(a);
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().starts_with("korvad: broker TLS: ")) << tls.error();
  // Certificates are set up first, so this failure returns before any provider is registered.
  EXPECT_TRUE(service.empty());
}

TEST_F(BrokerStartTest, TheListenerHandsRequestsToThePipeline) {
  // No handler is set, so the launch falls back to handle_broker_request.
  auto started = launch_broker(args());
  ASSERT_TRUE(started.has_value()) << started.error();
  // The request carries no key, which is why a refusal is expected. The client is given the CA
  // file the launch reported.
  auto reply = korva::testing::raw_tls_exchange(started->port, started->ca_path, "localhost",
                                                "GET /gmail/x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 401 X\r\n")) << *reply;
  // Gmail's clients read a refusal in Google's error object; Korva's code
  // rides in its errors list.
  EXPECT_NE(reply->find(R"({"error":{"code":401,)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("reason":"korva_standin_required")"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("status":"UNAUTHENTICATED")"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace korva
