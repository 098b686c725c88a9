#include "core/net/chunked_body.hpp"

#include <cstdint>

namespace korva {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The size line's number; 0 when it is not a hexadecimal number (or does not
// fit in 64 bits, which no real body could hold anyway).
std::uint64_t chunk_size(std::string_view line) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return 0;
  std::uint64_t size = 0;
  for (char c : line) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    if (size > (UINT64_MAX >> 4)) return 0;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

std::string dechunk_body(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::uint64_t size = chunk_size(rest.substr(0, eol));
    const std::string_view remainder = rest.substr(eol + 2);
    if (size == 0 || size > remainder.size()) break;
    out.append(remainder.substr(0, static_cast<std::size_t>(size)));
    rest = remainder.substr(static_cast<std::size_t>(size));
    while (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
  return out;
}

}  // namespace korva
