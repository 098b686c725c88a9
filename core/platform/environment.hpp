#pragma once
// Reading the process environment the way the service and its background
// threads all do: a value that is not valid UTF-8 counts as unset.

#include <optional>
#include <string>

namespace korva {

// The value of an environment variable; none when it is unset or its bytes
// are not valid UTF-8.
std::optional<std::string> env_var_opt(const char* name);

// True only for the value "1"; "true", " 1" and an absent value are false.
bool env_flag_on(const std::optional<std::string>& value);

}  // namespace korva
