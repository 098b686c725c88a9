#pragma once
// How well the system watches an agent's use of each service: through a
// broker connection, through the browser extension's page reports, only by
// seeing the service in decisions, or not at all. The coverage route and the
// phone's cards show these rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

struct BrokerState;

enum class CoverageLevel : std::uint8_t { Strong = 0, Medium = 1, Watching = 2, NotCovered = 3 };

// "strong", "medium", "watching" or "not_covered".
std::string_view coverage_level_name(CoverageLevel level);

struct CoverageRow {
  std::string service;
  // "connect", "page", "seen", "none", "browser_page" or "browser_none".
  std::string why;
  CoverageLevel level = CoverageLevel::NotCovered;

  friend bool operator==(const CoverageRow&, const CoverageRow&) = default;
};

struct CoverageInput {
  // The services of the broker's connections, sorted by their bytes and
  // without repeats; empty while the broker is off.
  std::vector<std::string> connected_services;
  // Services seen in agents' recent decisions, in the order found.
  std::vector<std::string> seen_services;
  // The browser extension decided recently.
  bool browser_page = false;
};

// The services of the broker's connections, sorted by their bytes and
// without repeats; empty while the broker is off (no state).
std::vector<std::string> connected_services(const BrokerState* broker);

// One row for "gmail" and one for "docs", whatever was seen; then one for
// each other seen service in the order found; then the row of the browser.
// Only mail and documents can be covered strongly (by a connection) or
// through pages; any other service is at best watched. Names are compared
// byte for byte.
std::vector<CoverageRow> coverage_rows(const CoverageInput& input);

// A JSON array of {"service", "level", "why"} objects in the rows' order.
Json coverage_rows_to_json(const std::vector<CoverageRow>& rows);

// coverage_rows_to_json of the rows for the broker's connections (none
// while it is off: null) and the services seen in recent decisions.
Json coverage_json(const BrokerState* broker, std::vector<std::string> seen_services, bool browser_page);

}  // namespace korva
