#pragma once
// The owner's read-only views: the overview the tray polls, the activity
// feed, the rules report, the saved answers and the spaces.

#include <cstdint>
#include <string_view>

#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// The feed's length from the query's `limit`: 50 when it is absent or does
// not read as an unsigned decimal, at most 500.
std::uint64_t activity_limit(std::string_view query);

// Without an engine the overview still answers, in its fixed offline form,
// so the tray keeps working and shows that the rules are not verified; the
// other views are not reached (the route table answers 503
// rules_not_verified for them).
ApiReply overview_without_engine();

}  // namespace korva
