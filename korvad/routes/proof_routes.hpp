#pragma once
// The owner's routes under /v1/proof/: one stored record, the list of
// records, the newest record of a kind, the check of the stored records
// against each other, the check of the ledger's hash chain, closing the
// periods that are over, and the export of one record as an HTML page and a
// PDF file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/report_text.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// How many records the list route gives for its `limit` value: an unsigned
// 64-bit decimal (a leading "+" allowed) capped at 400; 60 for an empty
// value or anything that is not such a number.
std::uint64_t proof_list_limit(std::string_view value);

// The audience named by an export's `for` text: "you" and "yourself" both
// give Yourself; none for any other text.
std::optional<Audience> export_audience(std::string_view text);

// The body of the check of every stored record in the data folder's proof
// folder: {"checked", "ok", "problems"}.
Json proof_records_check(const std::filesystem::path& data_dir);

// Entries a chain check holds in memory at once.
inline constexpr std::size_t kChainPageEntries = 4096;

// The whole-ledger check of the chain route: every entry from the anchor (or
// from the start of a chain without one), then the head row against the
// newest entry. Gives the number of entries checked. The entries are read in
// one ordered pass and checked a page at a time, so memory does not grow
// with the ledger; the answer is the one a check of all entries at once
// gives, a failed read counting as HeadMismatch before anything else.
std::expected<std::uint64_t, LedgerCheckError> check_ledger_chain(SqliteDb& log,
                                                                  std::size_t page_entries = kChainPageEntries);

// The routes are rows of the route table, served by handlers in
// proof_routes.cpp; the closing of periods uses the start time the loop's
// own closing uses.

}  // namespace korva
