// Service tests of the phone routes in the running service, with its real
// phone link, a test relay and a scripted phone in this process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/relay/phone_link_state.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::RelayRoute;
using korva::testing::ScriptedPhone;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestRelay;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

Json json_of(const std::string& text) { return parse_json(text).value_or(Json()); }

std::string status_state(const ServiceProcess& service, const std::string& owner) {
  return std::string(json_str_ref(json_of(service.get("/v1/phone/status", owner).body), "state"));
}

TEST(PhoneServiceTest, RoutesOfALinkWithoutARelay) {
  TempDir home;
  build_data_folder(home.path());
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const std::string owner = service.owner_token();

  // Nothing listens on port 1: the link answers with the connection's text.
  auto reply = service.post("/v1/phone/pair", R"({"relay":"http://127.0.0.1:1"})", owner);
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(json_str_ref(json_of(reply.body), "error").starts_with("connect: ")) << reply.body;

  reply = service.get("/v1/phone/status", owner);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"device":false,"error":null,"expires":0,"gone_at_relay":false,"link":null,"passkey":false,)"
            R"("refused_limit":null,"state":"none","svg":null,"terminal":null})");

  // A body that does not read unpairs nothing; an empty one is no members.
  reply = service.post("/v1/phone/unpair", "not json", owner);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"bad_body"})");
  reply = service.post("/v1/phone/unpair", "", owner);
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

class PhonePairingServiceTest : public ::testing::Test {
 protected:
  PhonePairingServiceTest() { build_data_folder(home_.path()); }

  // The relay by the loopback host name, as a person's default relay is.
  std::string relay_address() const { return "http://localhost:" + std::to_string(relay_.port()); }

  // Starts a pairing and checks the offer; gives the link.
  std::string offer(ServiceProcess& service, const std::string& owner) {
    const auto reply = service.post("/v1/phone/pair", R"({"relay":")" + relay_address() + "\"}", owner);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json body = json_of(reply.body);
    const std::string link(json_str_ref(body, "link"));
    EXPECT_TRUE(link.starts_with(relay_address() + "/korva/app/pair/#v1.")) << link;
    EXPECT_TRUE(json_str_ref(body, "svg").starts_with("<svg"));
    EXPECT_FALSE(json_str_ref(body, "terminal").empty());
    EXPECT_TRUE(json_int64(body.find("expires")).has_value());
    return link;
  }

  void pair_phone(const std::string& link) {
    const auto posted = phone_.pair(link, relay_address());
    ASSERT_TRUE(posted) << posted.error();
  }

  void expect_paired_file() {
    const PhoneLinkState state = load_phone_link_state(home_.path());
    const auto* paired = std::get_if<LinkPaired>(&state);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->rp_id, "localhost");
    EXPECT_EQ(paired->origin, relay_address());
    EXPECT_EQ(paired->d2p, phone_.d2p());
    EXPECT_EQ(paired->p2d, phone_.p2d());
  }

  TempDir home_;
  TestRelay relay_;
  ScriptedPhone phone_;
};

TEST_F(PhonePairingServiceTest, PairsAPhoneAndUnpairsIt) {
  ServiceProcess service(kKorvad, home_.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const std::string owner = service.owner_token();

  const std::string link = offer(service, owner);
  const Json status = json_of(service.get("/v1/phone/status", owner).body);
  EXPECT_EQ(json_str_ref(status, "state"), "pairing");
  EXPECT_EQ(json_str_ref(status, "link"), link);

  pair_phone(link);
  ASSERT_TRUE(service.wait_until([&] { return status_state(service, owner) == "paired"; }))
      << service.get("/v1/phone/status", owner).body;
  expect_paired_file();
  const Json paired = json_of(service.get("/v1/phone/status", owner).body);
  EXPECT_TRUE(paired.find("link")->is_null());
  EXPECT_EQ(paired.find("device")->as_bool(), false);
  // The log never carries the pairing link or its keys.
  const std::string log = read_file_text(home_ / "korvad.log").value_or("");
  EXPECT_EQ(log.find(phone_.mb()), std::string::npos);

  const std::string mb = phone_.mb();
  const auto reply = service.post("/v1/phone/unpair", "", owner);
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(service.wait_until([&] {
    const auto box = relay_.mailbox(mb);
    return box && box->removed && status_state(service, owner) == "none";
  }));
  bool signed_unpair = false;
  for (const auto& record : relay_.requests()) {
    if (record.route == RelayRoute::Unpair && record.mailbox == mb) signed_unpair = signed_unpair || record.sig_ok;
  }
  EXPECT_TRUE(signed_unpair);
  ASSERT_TRUE(service.wait_until(
      [&] { return read_file_text(home_ / "relay.json").value_or("") == "{\n  \"state\": \"none\"\n}"; }));
}

TEST_F(PhonePairingServiceTest, PairingCompletesAfterARestart) {
  std::string link;
  {
    ServiceProcess service(kKorvad, home_.path());
    ASSERT_TRUE(service.wait_ready()) << service.err_text();
    link = offer(service, service.owner_token());
    service.kill();
  }
  ServiceProcess service(kKorvad, home_.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const std::string owner = service.owner_token();
  const Json resumed = json_of(service.get("/v1/phone/status", owner).body);
  EXPECT_EQ(json_str_ref(resumed, "state"), "pairing");
  EXPECT_TRUE(resumed.find("link")->is_null());

  pair_phone(link);
  ASSERT_TRUE(service.wait_until([&] { return status_state(service, owner) == "paired"; }));
  expect_paired_file();
}

}  // namespace
}  // namespace korva
