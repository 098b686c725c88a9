// A crowd of local connections that show no token must not keep the owner
// or an agent out: while hundreds of them stay idle, trickle a head or keep
// themselves alive, the owner's and an agent's requests on fresh
// connections are still answered, and room for a new connection is made by
// closing the oldest stranger, never a connection that showed a valid
// token.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "korvad/http_server.hpp"
#include "testing/connection_crowd.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::ConnectionCrowd;
using korva::testing::DataFolderSpec;
using korva::testing::http_request_text;
using korva::testing::HttpConnection;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kAgentToken = "claude-code-test-token";
const std::string kHookBody =
    R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Read",)"
    R"("tool_input":{"file_path":"/home/ann/proj/a.txt"},"tool_use_id":"toolu_01"})";
constexpr std::size_t kCrowd = 256;

// The crowd and the test's own connections need more descriptors than a
// default soft limit may give.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class CrowdServiceTest : public ::testing::Test {
 protected:
  CrowdServiceTest() {
    raise_descriptor_limit();
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kAgentToken}};
    build_data_folder(home_.path(), spec);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::uint16_t port() const { return service_->port(); }

  // The owner's and an agent's requests, each on a connection of its own.
  void expect_served_beside(const ConnectionCrowd& crowd) {
    const HttpReply asks = service_->get("/v1/asks", service_->owner_token());
    EXPECT_EQ(asks.status, 200) << asks.body;
    const HttpReply hook = service_->post("/v1/hook/pre", kHookBody, kAgentToken);
    EXPECT_EQ(hook.status, 200) << hook.body;
    const HttpReply kill = service_->post("/v1/kill", "", service_->owner_token());
    EXPECT_EQ(kill.status, 200) << kill.body;
    EXPECT_EQ(kill.body, R"({"killed":true,"ok":true})");
    // Answered while the crowd still stands: at most one of its
    // connections was closed to make room for each of the three.
    EXPECT_GE(crowd.still_open(), kCrowd - 3);
  }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(CrowdServiceTest, IdleConnectionsDoNotKeepTheOwnerOrAnAgentOut) {
  ConnectionCrowd crowd(port(), {.kind = ConnectionCrowd::Kind::Idle, .count = kCrowd});
  ASSERT_EQ(crowd.opened(), kCrowd);
  expect_served_beside(crowd);
}

TEST_F(CrowdServiceTest, HeadsTrickledByteByByteDoNotKeepTheOwnerOrAnAgentOut) {
  ConnectionCrowd crowd(port(), {.kind = ConnectionCrowd::Kind::Trickle, .count = kCrowd});
  ASSERT_EQ(crowd.opened(), kCrowd);
  // Every connection has begun its head.
  ASSERT_TRUE(crowd.wait_until([](const ConnectionCrowd::Seen& seen) { return seen.ticks >= 3; }));
  expect_served_beside(crowd);
}

TEST_F(CrowdServiceTest, ConnectionsKeptAliveWithoutATokenDoNotKeepTheOwnerOrAnAgentOut) {
  ConnectionCrowd crowd(port(), {.kind = ConnectionCrowd::Kind::KeepAlive, .count = kCrowd});
  ASSERT_EQ(crowd.opened(), kCrowd);
  // Every connection was served once (a 401) and stays open for more.
  ASSERT_TRUE(crowd.wait_until([](const ConnectionCrowd::Seen& seen) { return seen.replies >= kCrowd; }));
  expect_served_beside(crowd);
  // The crowd is still being served too.
  const std::size_t replies = crowd.replies();
  EXPECT_TRUE(crowd.wait_until(
      [replies](const ConnectionCrowd::Seen& seen) { return seen.replies >= replies + kCrowd / 2; }));
}

TEST_F(CrowdServiceTest, TheOldestStrangerMakesRoomAndAKnownCallerIsKept) {
  // The service raises its own limit, so its cap on strangers is the
  // largest one.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) GTEST_SKIP() << "descriptor limit too low";
  const std::size_t cap = kMaxUnauthenticatedConnections;

  // The owner's connection, vouched for by its first reply.
  HttpConnection owner(port());
  const std::string asks = http_request_text("GET", "/v1/asks", {{"x-korva-token", service_->owner_token()}}, {});
  ASSERT_TRUE(owner.send(asks));
  ASSERT_EQ(owner.read_reply().value_or(HttpReply{}).status, 200);

  // A stranger kept alive with a wrong token stays a stranger. Each sends
  // once in the test's time, so none has a request with the service (and
  // out of reach) when room is made.
  ConnectionCrowd crowd(
      port(), {.kind = ConnectionCrowd::Kind::KeepAlive,
               .count = cap,
               .period = std::chrono::seconds(600),
               .request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-korva-token: wrong\r\n\r\n"});
  ASSERT_EQ(crowd.opened(), cap);
  ASSERT_TRUE(crowd.wait_until([cap](const ConnectionCrowd::Seen& seen) { return seen.replies >= cap; }));
  EXPECT_EQ(crowd.still_open(), cap);

  // Two more strangers: the two oldest of the crowd are closed for them.
  HttpConnection first(port());
  HttpConnection second(port());
  ASSERT_TRUE(crowd.wait_until([cap](const ConnectionCrowd::Seen& seen) { return seen.still_open <= cap - 2; }));
  EXPECT_FALSE(crowd.is_open(0));
  EXPECT_FALSE(crowd.is_open(1));
  for (std::size_t i = 2; i < cap; ++i) EXPECT_TRUE(crowd.is_open(i)) << i;

  // The owner's connection was never a candidate.
  ASSERT_TRUE(owner.send(asks));
  EXPECT_EQ(owner.read_reply().value_or(HttpReply{}).status, 200);
}

// One agent that opens connections as fast as it can, each shown its
// valid token and kept alive, holds no more than its share: the owner's
// list and stop button and another agent's hook are still answered.
TEST_F(CrowdServiceTest, OneAgentHoldsOnlyItsShareOfConnections) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) GTEST_SKIP() << "descriptor limit too low";
  service_.reset();
  DataFolderSpec spec;
  spec.agents = {{"claude-code", kAgentToken}, {"cursor", "cursor-test-token"}};
  build_data_folder(home_.path(), spec);
  service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
  ASSERT_TRUE(service_->wait_ready()) << service_->err_text();

  // More connections than the service keeps open in all, each sending a
  // request the agent's token is known for (an owner's route: refused as
  // 403, which still vouches for the caller) and then keeping alive.
  const std::size_t crowd_size = kMaxOpenConnections + 64;
  ConnectionCrowd crowd(port(), {.kind = ConnectionCrowd::Kind::KeepAlive,
                                 .count = crowd_size,
                                 .period = std::chrono::milliseconds(3000),
                                 .request = http_request_text("GET", "/v1/asks", {{"x-korva-token", "cursor-test-token"}}, {})});
  ASSERT_TRUE(crowd.wait_until([](const ConnectionCrowd::Seen& seen) { return seen.replies >= kMaxOpenConnections / 2; }));
  // Past its share each of the agent's connections is answered and closed.
  EXPECT_TRUE(crowd.wait_until(
      [](const ConnectionCrowd::Seen& seen) { return seen.still_open <= kMaxConnectionsPerCaller; }));
  EXPECT_GE(crowd.still_open(), kMaxConnectionsPerCaller / 2);

  const HttpReply asks = service_->get("/v1/asks", service_->owner_token());
  EXPECT_EQ(asks.status, 200) << asks.body;
  const HttpReply hook = service_->post("/v1/hook/pre", kHookBody, kAgentToken);
  EXPECT_EQ(hook.status, 200) << hook.body;
  const HttpReply kill = service_->post("/v1/kill", "", service_->owner_token());
  EXPECT_EQ(kill.status, 200) << kill.body;
}

}  // namespace
}  // namespace korva
