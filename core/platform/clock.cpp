#include "core/platform/clock.hpp"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace korva {

std::int64_t utc_offset_secs(std::int64_t now) {
  if (const char* value = std::getenv("KORVA_TZ_OFFSET_SECS")) {
    std::string_view text(value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // from_chars takes no '+' and would accept a second sign after ours, so
    // the sign is handled here and only digits are left for it.
    bool digits_only = !text.empty();
    for (char c : text) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) {
      // Parsed as the magnitude of a negative number so that the most
      // negative 64-bit value is accepted too.
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
      const std::uint64_t limit =
          negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      if (ec == std::errc() && end == text.data() + text.size() && magnitude <= limit) {
        return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      }
    }
  }
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace korva
