/*
 * Reads environment variables as owned copies, so a later change to the environment does not alter
 * a text already returned.
 */
#include "core/platform/environment.hpp"

#include <cstdlib>

#include "core/foundation/json.hpp"

namespace korva {

std::optional<std::string> env_var_opt(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_flag_on(const std::optional<std::string>& value) { return value && *value == "1"; }

}  // namespace korva
