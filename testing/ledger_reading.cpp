/*
 * Reads a data folder's ledger back for tests: entries are loaded whole, filtered by kind, and
 * their bodies parsed on request. Failures are recorded as test failures while the caller still
 * gets a usable value.
 */
#include "testing/ledger_reading.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json_read.hpp"

namespace korva::testing {

std::vector<LogEntry> ledger_entries(const std::filesystem::path& home, std::string_view kind) {
  std::vector<LogEntry> out;
  auto db = open_log_db(home / "log.db");
  // EXPECT with an early return stands in for ASSERT, which cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(db.has_value());
  if (!db) return out;
  auto all = read_all_log_entries(*db);
  EXPECT_TRUE(all.has_value());
  if (!all) return out;
  for (LogEntry& entry : *all) {
    if (entry.kind == kind) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> ledger_bodies(const std::filesystem::path& home, std::string_view kind) {
  std::vector<Json> out;
  for (const LogEntry& entry : ledger_entries(home, kind)) {
    auto parsed = parse_json(entry.body);
    EXPECT_TRUE(parsed.has_value()) << entry.body;
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::string member_text(const Json& value, std::string_view name) {
  const Json* member = value.find(name);
  if (member != nullptr && member->is_string()) return member->as_string();
  return member != nullptr && member->is_null() ? "null" : "?";
}

}  // namespace korva::testing
