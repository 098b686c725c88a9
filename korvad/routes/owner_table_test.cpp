#include "korvad/routes/owner_table.hpp"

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

}  // namespace
}  // namespace korva
