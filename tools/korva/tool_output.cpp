#include "tools/korva/tool_output.hpp"

#include <cstdio>

namespace korva {

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

int print_failure(std::string_view message) {
  std::fflush(stdout);
  const std::string text = "korva: " + std::string(message) + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}

void print_json(const Json& value) { print_line(canonical_json(value)); }

bool read_flags(std::span<const std::string_view> args, std::span<const std::string_view> allowed,
                std::span<bool> seen) {
  for (std::string_view arg : args) {
    bool known = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (arg != allowed[i]) continue;
      if (seen[i]) return false;
      seen[i] = true;
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace korva
