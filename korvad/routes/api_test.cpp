// The route table's answers before any handler runs: with no engine loaded
// each row gives the answer it always gave, and the caller check comes
// before the engine check. Served in process through the request loop.

#include "korvad/routes/api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvad/request_loop.hpp"
#include "korvad/routes/dispatch.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

const std::string kOwner(64, 'a');
const std::string kConnector(64, 'c');

constexpr std::string_view kNoEngine = R"({"error":"rules_not_verified"})";
constexpr std::string_view kOwnerOnly = R"({"error":"owner_only"})";
constexpr std::string_view kNotFound = R"({"error":"not_found"})";

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    build_data_folder(dir_.path());
    context_.data_dir = dir_.path();
    context_.tokens = {kOwner, kConnector};
  }

  WireReply serve(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "{}") {
    IncomingRequest r;
    r.method = method;
    r.target = target;
    r.headers.emplace_back("x-korva-token", token);
    r.body = body;
    return serve_request(r, context_, std::chrono::steady_clock::now());
  }

  TempDir dir_;
  ServiceContext context_;
};

TEST_F(RouteTableTest, WithoutAnEngineEveryRowThatNeedsOneRefusesWith503) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"POST", "/v1/hook/prompt"},   {"POST", "/v1/hook/effect"},    {"POST", "/v1/hook/post"},
      {"POST", "/v1/hook/message"},  {"POST", "/v1/asks/answer"},    {"POST", "/v1/asks/wait"},
      {"GET", "/v1/asks"},           {"POST", "/v1/rules/simple"},   {"POST", "/v1/rules/yaml"},
      {"POST", "/v1/rules"},         {"POST", "/v1/demo"},           {"POST", "/v1/answers/undo"},
      {"POST", "/v1/answers/remove"}, {"POST", "/v1/spaces"},        {"POST", "/v1/promote"},
      {"GET", "/v1/answers"},        {"GET", "/v1/spaces"},          {"GET", "/v1/promote/diff"},
      {"POST", "/v1/learn/start"},   {"POST", "/v1/learn/propose"},  {"POST", "/v1/learn/accept"},
      {"POST", "/v1/learn/dismiss"}, {"GET", "/v1/learn"},           {"POST", "/v1/pause"},
      {"POST", "/v1/korva/pause"},   {"POST", "/v1/korva/resume"},   {"POST", "/v1/pause/end"},
      {"POST", "/v1/resume"},        {"POST", "/v1/kill"},           {"POST", "/v1/pass/create"},
      {"POST", "/v1/pass/revoke"},   {"POST", "/v1/dial"},           {"GET", "/v1/pass"},
      {"GET", "/v1/activity"},       {"GET", "/v1/rules"},
  };
  for (const auto& [method, path] : refused) {
    const WireReply reply = serve(method, path, kOwner);
    EXPECT_EQ(reply.status, 503) << method << " " << path;
    EXPECT_EQ(reply.body, kNoEngine) << method << " " << path;
  }
}

TEST_F(RouteTableTest, WithoutAnEngineTheRowsWithAnAnswerOfTheirOwnGiveIt) {
  const WireReply pre = serve("POST", "/v1/hook/pre", kConnector);
  EXPECT_EQ(pre.status, 200);
  EXPECT_NE(pre.body.find(R"("outcome":"deny")"), std::string::npos) << pre.body;
  EXPECT_NE(pre.body.find(R"("reason":"RulesNotVerified")"), std::string::npos) << pre.body;

  const WireReply poll = serve("GET", "/v1/asks/poll?id=A1", kConnector, "");
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find(R"("state":"denied")"), std::string::npos) << poll.body;
  EXPECT_NE(poll.body.find("could not check that its rules are genuine"), std::string::npos) << poll.body;

  const WireReply overview = serve("GET", "/v1/overview", kOwner, "");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body,
            R"({"agents":[],"killed":false,"rules_not_verified":true,)"
            R"("today":{"allowed":0,"asked":0,"stopped":0,"waiting":0},"week":[0,0,0,0,0,0,0],"week_total":0})");

  // The reload needs no engine: it is how one comes to be loaded.
  const WireReply reload = serve("POST", "/v1/reload", kOwner, "");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, R"({"ok":true})");
  EXPECT_TRUE(context_.engine != nullptr);
}

TEST_F(RouteTableTest, TheCallerIsCheckedBeforeTheEngine) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/asks", 403, kOwnerOnly},
      {"POST", "/v1/kill", 403, kOwnerOnly},
      {"POST", "/v1/reload", 403, kOwnerOnly},
      {"GET", "/v1/overview", 403, kOwnerOnly},
      {"DELETE", "/v1/overview", 403, kOwnerOnly},  // a wrong method on an owner's path
      {"POST", "/v1/asks/poll", 404, kNotFound},
      {"GET", "/v1/hook/pre", 404, kNotFound},
      {"POST", "/v1/nothing", 404, kNotFound},
  };
  for (const Case& c : cases) {
    const WireReply reply = serve(c.method, c.target, kConnector);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_TRUE(context_.engine == nullptr);
  // The owner with a wrong method on an owner's path gets the same answer.
  EXPECT_EQ(serve("DELETE", "/v1/overview", kOwner).body, kOwnerOnly);
}

// The page reaches a row either on its own or through a family: a row that
// says it is reached through a family must have one above it, or the page
// would be refused a route it is meant to call.
TEST(RouteTable, EveryRowThePageReachesThroughAFamilyHasOne) {
  struct Row {
    std::string_view path;
    PageReach page;
  };
  const std::vector<Row> rows = {
#define KORVA_TEST_ROW(method, path, query, caller, no_engine, name, handler, page) Row{path, PageReach::page},
      KORVA_API_ROUTES(KORVA_TEST_ROW)
#undef KORVA_TEST_ROW
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(row.path.starts_with("/v1/")) << row.path;
    if (row.page != PageReach::in_family) continue;
    bool found = false;
    for (const Row& family : rows) {
      // A family written as "/*" under a path is that path's.
      std::string_view base = family.path;
      if (base.ends_with("/*")) base.remove_suffix(2);
      found = found || (family.page == PageReach::family && row.path.starts_with(base) &&
                        row.path.size() > base.size() && row.path[base.size()] == '/');
    }
    EXPECT_TRUE(found) << row.path;
  }
}

}  // namespace
}  // namespace korva
