// The service client against the real korvad on loopback: daemon.json and
// daemon.token exactly as the service writes them, and the replies exactly as
// it sends them.

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "desktop/host/core/service_client.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/other_account.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// Runs the client against a real service process that each test starts in its own temporary data
// folder. The client gets no address from the tests: every call finds the port and token again
// from the folder's files. Tests can therefore change the outcome between calls by rewriting a
// file or killing the process. Replies of any status come back as values, while a failed exchange
// comes back as an error text.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::build_data_folder(home_.path());
    service_.emplace(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  testing::TempDir home_;
  // Reads home_.path(), so home_ has to be declared first. Destruction runs in reverse: service_
  // goes first, then the environment guards, and the folder last.
  testing::EnvGuard korva_home_{"KORVA_HOME", home_.path().string()};
  // A non-empty KORVA_URL would make find_service() return before it looks at the data folder.
  testing::EnvGuard url_{"KORVA_URL", std::nullopt};
  testing::EnvGuard owner_token_{"KORVA_OWNER_TOKEN", std::nullopt};
  std::optional<testing::ServiceProcess> service_;
};

TEST_F(ClientServiceTest, FindsTheServiceThroughItsOwnFiles) {
  const std::string published = testing::read_file(home_ / "daemon.json");
  ASSERT_EQ(published, "{\"pid\":" + std::to_string(service_->pid()) + ",\"port\":" +
                           std::to_string(service_->port()) + "}");
  const auto health = service_request("GET", "/health", "");
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"status\":\"ok\""), std::string::npos) << health->body;
  EXPECT_TRUE(daemon_health());
}

TEST_F(ClientServiceTest, DaemonCallReachesOwnerRoutes) {
  // daemon_call puts "/v1" in front, so "/asks" is requested as "/v1/asks"; service_request sends
  // "/health" as given.
  const auto asks = daemon_call("GET", "/asks", "");
  ASSERT_TRUE(asks.has_value()) << asks.error();
  EXPECT_EQ(*asks, (ServiceReply{200, "{\"asks\":[]}"}));

  // A body travels with its length: the service reads and answers it.
  const auto pause = daemon_call("POST", "/pause", "{\"secs\":60}");
  ASSERT_TRUE(pause.has_value()) << pause.error();
  EXPECT_EQ(pause->status, 200) << pause->body;
  EXPECT_NE(pause->body.find("\"until\":"), std::string::npos) << pause->body;
}

TEST_F(ClientServiceTest, WrongTokenIsUnauthorizedAndNotHealthy) {
  // The running service is not restarted; only the client picks up the new token, on its next
  // call.
  testing::write_file(home_ / "daemon.token", std::string(64, 'f'));
  const auto reply = service_request("GET", "/health", "");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (ServiceReply{401, "{\"error\":\"unauthorized\"}"}));
  EXPECT_FALSE(daemon_health());
}

TEST_F(ClientServiceTest, StoppedServiceGivesTheRefusedConnection) {
  service_->kill();
  EXPECT_FALSE(daemon_health());
  // The port is still read from daemon.json, so the failure comes from connecting and carries the
  // system's own message.
  EXPECT_EQ(service_request("GET", "/health", "").error(),
            std::error_code(ECONNREFUSED, std::system_category()).message());
}

// A killed service leaves its port in daemon.json; a listener of another
// account there is told apart before the owner token goes out.
TEST_F(ClientServiceTest, AListenerOfAnotherAccountOnTheFreedPortGetsNoToken) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::uint16_t port = service_->port();
  service_->kill();
  std::optional<testing::ForeignListener> listener;
  // Each emplace destroys the previous listener before trying the port again, up to 100 times.
  for (int tries = 0; tries < 100 && !(listener && listener->listening()); ++tries) {
    listener.emplace(testing::kOtherAccount, port, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  }
  ASSERT_TRUE(listener->listening());
  const auto reply = service_request("GET", "/health", "");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kNotOwnListenerText);
  EXPECT_FALSE(daemon_health());
  EXPECT_EQ(listener->finish(), "");
  // Without a connection, the empty result above would prove nothing about the token.
  EXPECT_GE(listener->connections(), 1u);
}

}  // namespace
}  // namespace korva
