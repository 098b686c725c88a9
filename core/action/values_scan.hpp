#pragma once
// The match spans of the two value scans that do not search with a plain
// left-to-right regular-expression walk (e-mail and amount, which would be
// quadratic on long runs). Exposed so that tests can hold them to the plain
// walk's results.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

using MatchSpans = std::vector<std::pair<std::size_t, std::size_t>>;

MatchSpans email_match_spans(std::string_view text);
MatchSpans amount_match_spans(std::string_view text);

}  // namespace korva
