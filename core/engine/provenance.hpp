#pragma once
// Where a decisive value was seen before, in one English sentence for the
// person and as the record an ask carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/ask.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// "you typed it", "it first appeared in a web page (read #42)" ... The
// receipt (the seq of the ledger entry that recorded the read) is shown for
// untrusted and sensitive values only.
std::string provenance_sentence(const Origin& origin, std::optional<std::int64_t> receipt);

// The value with its origin's wire name, its source (empty for origins
// without one) and the receipt.
Provenance provenance_record(std::string_view value, const Origin& origin, std::optional<std::int64_t> receipt);

}  // namespace korva
