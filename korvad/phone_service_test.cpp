// Service tests of the phone routes in the running service, which runs no
// phone link of its own yet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

TEST(PhoneServiceTest, RoutesWithoutALink) {
  TempDir home;
  build_data_folder(home.path());
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const std::string owner = service.owner_token();

  auto reply = service.post("/v1/phone/pair", R"({"relay":"http://127.0.0.1:1"})", owner);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"phone link is not running"})");

  reply = service.get("/v1/phone/status", owner);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"device":false,"error":null,"expires":0,"gone_at_relay":false,"link":null,"passkey":false,)"
            R"("refused_limit":null,"state":"none","svg":null,"terminal":null})");

  reply = service.post("/v1/phone/unpair", "not json", owner);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(home / "relay-unpair.json"));

  struct Case {
    std::string method;
    std::string target;
    std::string token;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/phone/pair", owner},
           {"POST", "/v1/phone/status", owner},
           {"GET", "/v1/phone/unpair", owner},
           {"POST", "/v1/phone/", owner},
           {"GET", "/v1/phone", owner},
           {"GET", "/v1/phone/status?x=1", owner},
           {"GET", "/v1/phone/status", service.connector_token()},
           {"POST", "/v1/phone/unpair", service.connector_token()},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = testing::http_exchange(
        service.port(), testing::http_request_text(c.method, c.target, {{"x-korva-token", c.token}}, "{}"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"error":"not_found"})");
  }
}

}  // namespace
}  // namespace korva
