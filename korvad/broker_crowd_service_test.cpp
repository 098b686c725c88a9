// The broker inside the real korvad while 256 local connections start a
// TLS handshake with it and never finish: an agent's call to the broker on
// a fresh connection still reaches the request pipeline and is answered,
// and the owner's routes go on answering too.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <string>

#include "core/broker/transport/broker_listener.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/connection_crowd.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::ConnectionCrowd;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

TEST(BrokerCrowdService, StalledHandshakesDoNotKeepAnAgentsCallOut) {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TempDir home;
  TempDir config;
  korva::testing::build_data_folder(home.path());
  ServiceProcess service(kKorvad, home.path(), {"run"},
                         {{"KORVA_BROKER_PORT", "0"}, {"XDG_CONFIG_HOME", config.path().string()}});
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const HttpReply status = service.get("/v1/broker/status", service.owner_token());
  ASSERT_EQ(status.status, 200) << status.body;
  const auto parsed = parse_json(status.body);
  ASSERT_TRUE(parsed.has_value());
  const auto port = static_cast<std::uint16_t>(parsed->find("port")->as_uint());

  ConnectionCrowd crowd(port, {.kind = ConnectionCrowd::Kind::StalledTls, .count = 256});
  ASSERT_EQ(crowd.opened(), 256u);
  ASSERT_TRUE(crowd.wait_until(
      [](const ConnectionCrowd::Seen& seen) { return seen.still_open <= kBrokerMaxHandshakes; }));

  // The call carries no stand-in key, so the pipeline answers it 401: it
  // got through the listener and was read and judged.
  auto reply = korva::testing::raw_tls_exchange(port, home.path() / "broker-ca.pem", "localhost",
                                                "GET /gmail/v1/x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 401 X\r\n")) << *reply;
  EXPECT_EQ(service.get("/v1/asks", service.owner_token()).status, 200);
}

}  // namespace
}  // namespace korva
