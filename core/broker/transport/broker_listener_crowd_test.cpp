// The broker's listener under a crowd of local connections that start a
// TLS handshake and never finish it: the crowd is held to its caps (what
// is over them is closed at once), it never costs more threads than the
// caps allow, and an agent's call on a fresh connection is still served.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <thread>

#include "core/broker/broker_start.hpp"
#include "core/broker/transport/broker_listener.hpp"
#include "testing/connection_crowd.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::ConnectionCrowd;
using korva::testing::raw_tls_exchange;
using korva::testing::TempDir;

void answer_ok(BrokerState&, const BrokerRequest& request, BrokerStream& stream) {
  Json body = Json::object();
  body.set("target", request.target);
  write_broker_reply(stream, 200, body);
}

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

class BrokerListenerCrowdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  BrokerStarted start() {
    BrokerStartArgs args;
    args.data_dir = dir_.path();
    args.service_port = 9;
    args.connector_token = std::string(64, 'c');
    args.handler = answer_ok;
    args.user_key_path = dir_.path() / "keys" / "user-protect.key";
    auto started = launch_broker(args);
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : BrokerStarted{};
  }

  TempDir dir_;
};

TEST_F(BrokerListenerCrowdTest, StalledHandshakesAreCappedAndACallIsStillServed) {
  const BrokerStarted broker = start();
  ASSERT_NE(broker.port, 0);
  const std::size_t threads_before = thread_count();

  ConnectionCrowd crowd(broker.port, {.kind = ConnectionCrowd::Kind::StalledTls, .count = 256});
  ASSERT_EQ(crowd.opened(), 256u);
  // What is over the cap on handshakes is closed at once, oldest first.
  ASSERT_TRUE(crowd.wait_until(
      [](const ConnectionCrowd::Seen& seen) { return seen.still_open <= kBrokerMaxHandshakes; }));
  EXPECT_FALSE(crowd.is_open(0));
  EXPECT_TRUE(crowd.is_open(255));

  // A call on a fresh connection gets through: it makes room for itself.
  for (int i = 0; i < 3; ++i) {
    auto reply = raw_tls_exchange(broker.port, broker.ca_path, "127.0.0.1", "GET /v1/mail HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\n")) << *reply;
    EXPECT_NE(reply->find(R"({"target":"/v1/mail"})"), std::string::npos) << *reply;
  }

  // The crowd holds no more threads than the cap (and the crowd's own
  // thread): those closed to make room end once their socket is shut,
  // which takes them a moment, so that is waited for.
  const std::size_t bound = threads_before + kBrokerMaxHandshakes + 1;
  for (int i = 0; i < 2500 && thread_count() > bound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(thread_count(), bound);
}

}  // namespace
}  // namespace korva
