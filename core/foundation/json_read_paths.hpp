#pragma once
// The two paths of the strict JSON reader, visible here so that their tests
// can hold one against the other. Everything else calls parse_json, which
// tries the quick path and falls back to the complete one.

#include <optional>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva::detail {

// The complete reader: takes any text and gives the value, or the error with
// its text and position, as parse_json documents them.
ReadResult<Json> parse_json_complete(std::string_view text);

// The quick reader for the shape almost every stored text has: objects,
// arrays, strings with plain escapes, integers of up to 18 digits, true,
// false and null, at most 64 levels deep. It gives exactly the value the
// complete reader gives, positions included, and none for any text that
// holds anything else (errors among it): such a text is left to the complete
// reader, so what is refused and why stays with that reader alone.
std::optional<Json> parse_json_quick(std::string_view text);

}  // namespace korva::detail
