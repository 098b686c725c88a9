#pragma once
// The lines of an HTTP header block as (name, value) pairs, as the broker's
// request reader and the service's clients read them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

// Walks the lines of an HTTP header block. Each call gives the next line
// that holds a ':', split at its first ':' into the name (trimmed and
// lower-cased) and the value (trimmed); lines without ':' are skipped.
class HeaderLines {
 public:
  explicit HeaderLines(std::string_view block) : rest_(block) {}

  std::optional<std::pair<std::string, std::string>> next_header_pair();

 private:
  std::string_view rest_;
};

}  // namespace korva
