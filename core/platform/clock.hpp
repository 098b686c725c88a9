#pragma once
// The local UTC offset. The clock itself lives below the platform, so that
// the service's own files can stamp their lines; it comes with this header
// for the many callers that want both.

#include <cstdint>

#include "core/foundation/clock.hpp"

namespace korva {

// The UTC offset in seconds (local time = UTC + offset) in effect at the Unix
// time `now`: KORVA_TZ_OFFSET_SECS when its whole value is a signed decimal
// integer (optional '+' or '-', digits only), else the system time zone's
// offset at that instant, or 0 when the system cannot say. The variable is
// read on every call.
std::int64_t utc_offset_secs(std::int64_t now);

}  // namespace korva
