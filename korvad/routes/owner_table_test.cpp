#include "korvad/routes/api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "korvad/request_loop.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

const std::string kOwner(64, 'a');
const std::string kConnector(64, 'c');

constexpr std::string_view kNotFound = R"({"error":"not_found"})";
constexpr std::string_view kNoEngine = R"({"error":"rules_not_verified"})";
constexpr std::string_view kOwnerOnly = R"({"error":"owner_only"})";

class OwnerTableTest : public ::testing::Test {
 protected:
  OwnerTableTest() {
    build_data_folder(dir_.path());
    context_.data_dir = dir_.path();
    context_.tokens = {kOwner, kConnector};
  }

  void open_engine() {
    auto opened = engine_open_handle(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    context_.engine = std::move(*opened);
  }

  WireReply serve(std::string method, std::string target, const std::string& token, std::string body = "") {
    IncomingRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.emplace_back("x-korva-token", token);
    r.body = std::move(body);
    return serve_request(r, context_, std::chrono::steady_clock::now());
  }

  TempDir dir_;
  ServiceContext context_;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::optional<std::string_view> body;  // none: only the status is checked
};

void check_cases(const std::vector<RouteCase>& cases, const std::function<WireReply(const RouteCase&)>& serve) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const WireReply reply = serve(c);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
  }
}

TEST_F(OwnerTableTest, TheOwnerReachesTheRowsInOrderOnTheWholeTarget) {
  open_engine();
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/lane/status", 200, std::nullopt},
      {"GET", "/v1/lane/tabs", 404, kNotFound},
      {"POST", "/v1/lane/", 404, kNotFound},
      {"GET", "/v1/lane", 404, kNotFound},
      {"GET", "/v1/coverage", 200, std::nullopt},
      {"POST", "/v1/coverage", 404, kNotFound},
      {"GET", "/v1/coverage?x=1", 404, kNotFound},
      {"GET", "/v1/broker/connections", 404, R"({"error":"broker_not_enabled"})"},
      {"GET", "/v1/broker", 404, kNotFound},
      {"GET", "/v1/proof/day", 404, kNotFound},
      {"GET", "/v1/proof/verify", 200, R"({"checked":0,"ok":true,"problems":[]})"},
      {"GET", "/v1/proof/chain?x", 200, std::nullopt},
      {"GET", "/v1/second-key", 200, std::nullopt},
      {"PUT", "/v1/second-key/pair", 404, kNotFound},
      {"GET", "/v1/second-key?x", 404, kNotFound},
      {"GET", "/v1/second-keyx", 404, kNotFound},
      {"GET", "/v1/phone/status", 200, std::nullopt},
      {"GET", "/v1/phone/status?x", 404, kNotFound},
      {"POST", "/v1/history/export", 200, R"({"copies":0,"path":null})"},
      {"GET", "/v1/history/export", 404, kNotFound},
      {"GET", "/v1/history", 200, std::nullopt},
      {"POST", "/v1/history", 404, kNotFound},
      {"GET", "/v1/history?day=1", 404, kNotFound},
      {"GET", "/v1/device", 200, std::nullopt},
      {"DELETE", "/v1/device", 200, std::nullopt},
      {"GET", "/v1/device/", 404, kNotFound},
      {"GET", "/v1/agents", 200, std::nullopt},
      {"POST", "/v1/agents", 404, kNotFound},
      {"GET", "/v1/agents/", 404, kNotFound},
      // Anything else is the dispatcher's.
      {"GET", "/v1/asks", 200, std::nullopt},
  };
  check_cases(cases, [&](const RouteCase& c) { return serve(c.method, c.target, kOwner); });
}

TEST_F(OwnerTableTest, WithoutAnEngineTheRowsThatNeedItRefuse) {
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/coverage", 503, kNoEngine},
      {"GET", "/v1/second-key", 503, kNoEngine},
      {"POST", "/v1/second-key/pair", 503, kNoEngine},
      {"GET", "/v1/second-keyx", 404, kNotFound},
      {"GET", "/v1/proof/chain", 503, kNoEngine},
      {"POST", "/v1/proof/close", 503, kNoEngine},
      {"GET", "/v1/proof/verify", 200, std::nullopt},
      {"GET", "/v1/lane/status", 200, std::nullopt},
      {"GET", "/v1/history", 200, std::nullopt},
      {"GET", "/v1/agents", 200, R"({"agents":[],"legacy":[]})"},
      {"GET", "/v1/device", 200, std::nullopt},
  };
  check_cases(cases, [&](const RouteCase& c) { return serve(c.method, c.target, kOwner); });
}

TEST_F(OwnerTableTest, OtherCallersNeverReachTheOwnerRows) {
  open_engine();
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/lane/tabs", 404, kNotFound},      {"GET", "/v1/coverage", 404, kNotFound},
      {"GET", "/v1/broker/x", 404, kNotFound},       {"GET", "/v1/proof/day", 404, kNotFound},
      {"GET", "/v1/second-key", 404, kNotFound},     {"GET", "/v1/phone/status", 404, kNotFound},
      {"POST", "/v1/history/export", 404, kNotFound}, {"GET", "/v1/history", 404, kNotFound},
      {"POST", "/v1/device", 404, kNotFound},        {"GET", "/v1/agents", 403, kOwnerOnly},
      {"DELETE", "/v1/agents", 403, kOwnerOnly},
  };
  check_cases(cases, [&](const RouteCase& c) {
    return serve(c.method, c.target, kConnector, R"({"name":"Evil"})");
  });
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device-name.txt"));
}

// Every route the owner's families serve is a row of the one route table:
// each path is answered by its own handler for the owner (its status and,
// where it tells, its error), with no engine as its row says, and never
// reaches another caller (403 owner_only only for the agents view).
TEST_F(OwnerTableTest, EveryRouteOfTheOwnersFamiliesIsARow) {
  struct Row {
    std::string method;
    std::string target;
    int owner_status;
    std::optional<std::string_view> owner_body;
    int no_engine_status;
    int other_status;
  };
  constexpr std::string_view kBrokerOff = R"({"error":"broker_not_enabled"})";
  const std::vector<Row> rows = {
      {"GET", "/v1/lane/status", 200, std::nullopt, 200, 404},
      {"POST", "/v1/lane/open", 404, R"({"error":"no_browser"})", 404, 404},
      {"GET", "/v1/coverage", 200, std::nullopt, 503, 404},
      {"GET", "/v1/broker/status", 404, kBrokerOff, 404, 404},
      {"GET", "/v1/broker/copies", 404, kBrokerOff, 404, 404},
      {"GET", "/v1/broker/connections", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/crypto-policy", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/vault/new", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/crypto-price", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/crypto-loss", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/connect", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/undo", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/disconnect", 404, kBrokerOff, 404, 404},
      {"POST", "/v1/broker/standin", 404, kBrokerOff, 404, 404},
      {"DELETE", "/v1/broker/anything?x", 404, kBrokerOff, 404, 404},
      {"GET", "/v1/proof/list?kind=day&limit=2", 200, std::nullopt, 200, 404},
      {"GET", "/v1/proof/latest", 404, R"({"error":"no_such_record"})", 404, 404},
      {"GET", "/v1/proof/verify", 200, std::nullopt, 200, 404},
      {"GET", "/v1/proof/chain", 200, std::nullopt, 503, 404},
      {"GET", "/v1/proof/day/2025-03-07", 404, R"({"error":"no_such_record"})", 404, 404},
      {"GET", "/v1/proof/week/2025-W10", 404, R"({"error":"no_such_record"})", 404, 404},
      {"GET", "/v1/proof/month/2025-03", 404, R"({"error":"no_such_record"})", 404, 404},
      {"POST", "/v1/proof/close", 200, std::nullopt, 503, 404},
      {"POST", "/v1/proof/export", 400, R"({"error":"kind_needed"})", 400, 404},
      {"GET", "/v1/second-key", 200, std::nullopt, 503, 404},
      {"DELETE", "/v1/second-key", 200, std::nullopt, 503, 404},
      {"POST", "/v1/second-key/pair", 404, R"({"error":"unknown_holder"})", 503, 404},
      {"POST", "/v1/second-key/unpair", 404, R"({"error":"unknown_holder"})", 503, 404},
      {"POST", "/v1/phone/pair", 500, R"({"error":"phone link is not running"})", 500, 404},
      {"GET", "/v1/phone/status", 200, std::nullopt, 200, 404},
      {"GET", "/v1/history", 200, std::nullopt, 200, 404},
      {"POST", "/v1/history/export", 200, std::nullopt, 200, 404},
      {"GET", "/v1/device", 200, std::nullopt, 200, 404},
      {"GET", "/v1/agents", 200, std::nullopt, 200, 403},
  };
  korva::testing::EnvGuard browser{"KORVA_LANE_BROWSER", "/nonexistent/browser"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const WireReply without_engine = serve(row.method, row.target, kOwner, "{}");
    EXPECT_EQ(without_engine.status, row.no_engine_status) << without_engine.body;
    if (row.no_engine_status == 503) EXPECT_EQ(without_engine.body, kNoEngine);
  }
  open_engine();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const WireReply owner = serve(row.method, row.target, kOwner, "{}");
    EXPECT_EQ(owner.status, row.owner_status) << owner.body;
    if (row.owner_body) EXPECT_EQ(owner.body, *row.owner_body);
    const WireReply other = serve(row.method, row.target, kConnector, "{}");
    EXPECT_EQ(other.status, row.other_status) << other.body;
    EXPECT_EQ(other.body, row.other_status == 403 ? kOwnerOnly : kNotFound);
  }
}

}  // namespace
}  // namespace korva
