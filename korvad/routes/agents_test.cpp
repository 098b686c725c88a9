#include "korvad/routes/agents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/broker/transport/broker_state.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/json.hpp"
#include "core/platform/clock.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

constexpr std::string_view kNothingCovered =
    R"({"rows":[{"level":"not_covered","service":"gmail","why":"none"},)"
    R"({"level":"not_covered","service":"docs","why":"none"},)"
    R"({"level":"not_covered","service":"browser","why":"browser_none"}]})";

TEST(CoverageRouteTest, TheRunningBrokersConnectionsCoverMailAndDocumentsStrongly) {
  TempDir dir;
  build_data_folder(dir.path());
  auto engine = engine_open_handle(dir.path());
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  const std::int64_t now = unix_now();

  BrokerState broker;
  // Without the broker, and with a broker that has no connections, nothing
  // is covered.
  EXPECT_EQ(canonical_json(coverage_route(engine->get(), now).body), kNothingCovered);
  EXPECT_EQ(canonical_json(coverage_route(engine->get(), now, &broker).body), kNothingCovered);

  {
    const std::lock_guard lock(broker.connections.mutex);
    broker.connections.by_id["aaaaaaaaaaaa"] = Connection{"gmail", "connect-aaaaaaaaaaaa", "work", "mcp:connect-a"};
    broker.connections.by_id["bbbbbbbbbbbb"] = Connection{"gmail", "connect-bbbbbbbbbbbb", "home", "mcp:connect-b"};
    broker.connections.by_id["cccccccccccc"] = Connection{"docs", "connect-cccccccccccc", "", "mcp:connect-c"};
  }
  const ApiReply reply = coverage_route(engine->get(), now, &broker);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(canonical_json(reply.body),
            R"({"rows":[{"level":"strong","service":"gmail","why":"connect"},)"
            R"({"level":"strong","service":"docs","why":"connect"},)"
            R"({"level":"not_covered","service":"browser","why":"browser_none"}]})");

  // Without an engine the route refuses, broker or not.
  EXPECT_EQ(coverage_route(nullptr, now, &broker).status, 503);
}

}  // namespace
}  // namespace korva
