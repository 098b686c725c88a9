/*
 * Cuts one line per step off the front of the unread text until a line with ':' turns up; nullopt
 * means the block is used up.
 */
#include "core/broker/transport/header_lines.hpp"

#include "core/action/lower_case.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

std::optional<std::pair<std::string, std::string>> HeaderLines::next_header_pair() {
  while (!rest_.empty()) {
    const std::size_t lf = rest_.find('\n');
    const std::string_view line = rest_.substr(0, lf);
    // Without the npos case, lf + 1 would wrap to 0 and the last line would be read forever.
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::pair(lower_case(trim_white_space(line.substr(0, colon))),
                     std::string(trim_white_space(line.substr(colon + 1))));
  }
  return std::nullopt;
}

}  // namespace korva
