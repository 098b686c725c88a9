#pragma once
// The ask in words: what goes where. A payment names its amount, currency
// and payee; a message names its recipients and subject. The person reads
// this before the raw call, so that one click on "Allow once" never lets
// through an amount or a recipient they did not see.

#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/model/request.hpp"

namespace korva {

// "pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000" or "send an email to
// ann@example.com, subject “Invoice”"; empty for every other kind of
// action, whose command or target is shown as it is. Every text from the
// call is made printable and cut to a readable length.
std::string ask_summary(const Request& request, std::string_view tool_name, const Json& tool_input);

// An amount in minor units as a decimal text with two places: 24999 gives
// "249.99", 5 gives "0.05".
std::string minor_units_text(std::int64_t minor);

}  // namespace korva
