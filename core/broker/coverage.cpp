/*
 * Works out how closely each service is watched and turns the result into JSON. The broker's
 * connections are first reduced to a sorted list of service names; that list, the services seen in
 * decisions and the browser flag then give one row per service plus a last one for the browser.
 * coverage_json runs these steps in order, and the rows are built from copies without holding the
 * broker's lock.
 */
#include "core/broker/coverage.hpp"

#include <algorithm>
#include <mutex>

#include "core/broker/services/fixed_service.hpp"
#include "core/broker/transport/broker_state.hpp"

namespace korva {
namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool mail_or_documents(std::string_view service) {
  return is_service(service, FixedService::Gmail) || is_service(service, FixedService::Docs);
}

}  // namespace

std::string_view coverage_level_name(CoverageLevel level) {
  switch (level) {
    case CoverageLevel::Strong:
      return "strong";
    case CoverageLevel::Medium:
      return "medium";
    case CoverageLevel::Watching:
      return "watching";
    // Leaves the switch for the return below, so a value outside the enum also reads as
    // "not_covered". With no default case, compilers can warn when a new level is not handled.
    case CoverageLevel::NotCovered:
      break;
  }
  return "not_covered";
}

std::vector<std::string> connected_services(const BrokerState* broker) {
  std::vector<std::string> services;
  if (broker == nullptr) return services;
  {
    // The lock is held for the copy only.
    const std::lock_guard lock(broker->connections.mutex);
    for (const auto& [id, connection] : broker->connections.by_id) services.push_back(connection.service);
  }
  // unique removes only neighbours that are equal, so sorting must come first: gmail, docs, gmail
  // becomes docs, gmail, gmail and then docs, gmail.
  std::sort(services.begin(), services.end());
  services.erase(std::unique(services.begin(), services.end()), services.end());
  return services;
}

std::vector<CoverageRow> coverage_rows(const CoverageInput& input) {
  std::vector<std::string> services = {std::string(service_name(FixedService::Gmail)),
                                       std::string(service_name(FixedService::Docs))};
  for (const std::string& seen : input.seen_services) {
    // Checking the growing list drops repeats and the two fixed names: slack, gmail, github, slack
    // adds only slack and github.
    if (!listed(services, seen)) services.push_back(seen);
  }

  std::vector<CoverageRow> rows;
  rows.reserve(services.size() + 1);
  for (std::string& service : services) {
    // The branches run from strongest to weakest and the first match wins, so a connected gmail
    // stays "connect" even when pages and decisions also show it. Each branch moves the name out
    // only after the conditions have read it.
    if (mail_or_documents(service) && listed(input.connected_services, service)) {
      rows.push_back(CoverageRow{std::move(service), "connect", CoverageLevel::Strong});
    } else if (input.browser_page && mail_or_documents(service)) {
      rows.push_back(CoverageRow{std::move(service), "page", CoverageLevel::Medium});
    } else if (listed(input.seen_services, service)) {
      rows.push_back(CoverageRow{std::move(service), "seen", CoverageLevel::Watching});
    } else {
      // Only gmail or docs can get here, since the other names came from seen_services.
      rows.push_back(CoverageRow{std::move(service), "none", CoverageLevel::NotCovered});
    }
  }
  if (input.browser_page) {
    rows.push_back(CoverageRow{"browser", "browser_page", CoverageLevel::Medium});
  } else {
    rows.push_back(CoverageRow{"browser", "browser_none", CoverageLevel::NotCovered});
  }
  return rows;
}

Json coverage_rows_to_json(const std::vector<CoverageRow>& rows) {
  Json out = Json::array();
  for (const CoverageRow& row : rows) {
    Json item = Json::object();
    item.set("service", row.service);
    item.set("level", coverage_level_name(row.level));
    item.set("why", row.why);
    out.push_back(std::move(item));
  }
  return out;
}

Json coverage_json(const BrokerState* broker, std::vector<std::string> seen_services, bool browser_page) {
  return coverage_rows_to_json(coverage_rows(CoverageInput{connected_services(broker), std::move(seen_services), browser_page}));
}

}  // namespace korva
