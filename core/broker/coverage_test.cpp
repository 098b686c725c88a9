/*
 * Checks the coverage rows, their JSON form and the list of connected services they depend on. The
 * row tests pass a hand-made CoverageInput and compare the whole result, so order, reasons and
 * levels are all fixed at once. The last test fills a real BrokerState to check how its
 * connections become a list of names.
 */
#include "core/broker/coverage.hpp"

#include <gtest/gtest.h>

#include "core/broker/transport/broker_state.hpp"

#include <string>
#include <vector>

namespace korva {
namespace {

using L = CoverageLevel;

// Each case gives the connected services, the seen services and the browser flag, in that order,
// and then the full list of rows. Comparing complete lists also catches an extra, missing or
// misplaced row. In the stripe case the connection adds nothing: the row exists only because
// stripe was also seen, and it stays at Watching.
TEST(CoverageRowsTest, EachServiceGetsTheStrongestCoverageItsSourcesAllow) {
  struct Case {
    std::string name;
    CoverageInput input;
    std::vector<CoverageRow> rows;
  };
  const std::vector<Case> cases = {
      {"nothing connected, seen or paged",
       {},
       {{"gmail", "none", L::NotCovered}, {"docs", "none", L::NotCovered}, {"browser", "browser_none", L::NotCovered}}},
      {"a connection makes mail strong, the other stays uncovered",
       {{"gmail"}, {}, false},
       {{"gmail", "connect", L::Strong}, {"docs", "none", L::NotCovered}, {"browser", "browser_none", L::NotCovered}}},
      {"pages cover mail and documents but a connection still wins",
       {{"docs"}, {}, true},
       {{"gmail", "page", L::Medium}, {"docs", "connect", L::Strong}, {"browser", "browser_page", L::Medium}}},
      {"only mail and documents can be strong: a connected service is at best watched",
       {{"stripe"}, {"stripe"}, false},
       {{"gmail", "none", L::NotCovered},
        {"docs", "none", L::NotCovered},
        {"stripe", "seen", L::Watching},
        {"browser", "browser_none", L::NotCovered}}},
      {"seen services follow in the order found, each once, after mail and documents",
       {{}, {"slack", "gmail", "github", "slack"}, false},
       {{"gmail", "seen", L::Watching},
        {"docs", "none", L::NotCovered},
        {"slack", "seen", L::Watching},
        {"github", "seen", L::Watching},
        {"browser", "browser_none", L::NotCovered}}},
      {"pages do not cover other services",
       {{}, {"slack"}, true},
       {{"gmail", "page", L::Medium},
        {"docs", "page", L::Medium},
        {"slack", "seen", L::Watching},
        {"browser", "browser_page", L::Medium}}},
      {"names are compared byte for byte",
       {{"Gmail"}, {"GMAIL"}, false},
       {{"gmail", "none", L::NotCovered},
        {"docs", "none", L::NotCovered},
        {"GMAIL", "seen", L::Watching},
        {"browser", "browser_none", L::NotCovered}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows compare by service, why and level, through the defaulted operator== of CoverageRow.
    EXPECT_EQ(coverage_rows(c.input), c.rows);
  }
}

TEST(CoverageRowsTest, JsonRowsHoldServiceLevelAndWhyInRowOrder) {
  const std::vector<CoverageRow> rows = {{"gmail", "connect", L::Strong},
                                         {"docs", "page", L::Medium},
                                         {"slack", "seen", L::Watching},
                                         {"browser", "browser_none", L::NotCovered}};
  // Canonical text sorts the members, so level comes before service although the code sets service
  // first. The order of the rows is kept.
  EXPECT_EQ(canonical_json(coverage_rows_to_json(rows)),
            R"([{"level":"strong","service":"gmail","why":"connect"},)"
            R"({"level":"medium","service":"docs","why":"page"},)"
            R"({"level":"watching","service":"slack","why":"seen"},)"
            R"({"level":"not_covered","service":"browser","why":"browser_none"}])");
  // No rows must give an empty array, not null.
  EXPECT_EQ(canonical_json(coverage_rows_to_json({})), "[]");
}

void add_connection(BrokerState& state, std::string id, std::string service) {
  // The same lock that connected_services takes, so it must be released before that function is
  // called; it ends with this helper.
  const std::lock_guard lock(state.connections.mutex);
  // The id serves as the map key and again in the vault name, so it is copied, while the service
  // is moved. An id already present would keep its old connection, so the test uses different
  // ones.
  state.connections.by_id.emplace(id, Connection{std::move(service), "connect-" + id, "", "mcp:connect-a"});
}

TEST(CoverageRowsTest, ConnectedServicesAreTheBrokersConnectionsSortedOnce) {
  BrokerState state;
  // A broker without connections and no broker at all both give an empty list, so a caller cannot
  // tell them apart here.
  EXPECT_EQ(connected_services(&state), std::vector<std::string>{});
  EXPECT_EQ(connected_services(nullptr), std::vector<std::string>{});

  add_connection(state, "aaaaaaaaaaaa", "gmail");
  add_connection(state, "bbbbbbbbbbbb", "docs");
  add_connection(state, "cccccccccccc", "gmail");
  // The docs connection was added second but sorts first, and the two gmail connections give one
  // name.
  EXPECT_EQ(connected_services(&state), (std::vector<std::string>{"docs", "gmail"}));
}

}  // namespace
}  // namespace korva
