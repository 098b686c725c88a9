#pragma once
// Reading what a service wrote to the ledger of its data folder, for tests
// that look at the entries behind a reply.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"

namespace korva::testing {

// The entries of one kind in log.db of the data folder, oldest first. A
// ledger that cannot be read fails the test and gives none.
std::vector<LogEntry> ledger_entries(const std::filesystem::path& home, std::string_view kind);

// Their bodies as JSON values; a body that does not read fails the test.
std::vector<Json> ledger_bodies(const std::filesystem::path& home, std::string_view kind);

// A member shown as text: the string itself, "null" for null, and "?" for
// anything else or a missing member.
std::string member_text(const Json& value, std::string_view name);

}  // namespace korva::testing
