#pragma once
// Small helpers of the service: reading its environment, the current UTC
// offset, and two iterator steps the background subsystems share.
//
// Related helpers live where the rest of the system finds them:
// env_var_opt and env_flag_on (core/platform/environment.hpp) read the
// environment, utc_offset_secs (core/platform/clock.hpp) gives the offset at a given
// time, json_str_ref (core/foundation/json.hpp) a string member of a JSON
// value, random_bytes (core/platform/random.hpp) bytes from the system's
// random source, and detect_device_kind (core/platform/device.hpp) the
// device kind, worked out once per process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/environment.hpp"

namespace korva {

// Start-up and supervisor messages: the text as one line on standard error
// and in korvad.log of the data folder. Failures to write are ignored.
void say_line(const std::filesystem::path& data_dir, std::string_view text);

// A service token from a variable: none when the variable is unset (the
// caller then uses the token file); the value trimmed of white space when
// that is exactly 64 hex digits (letter case kept); otherwise the error text
// "<name> must be 64 hexadecimal characters".
std::expected<std::optional<std::string>, std::string> env_token(const char* name);

// The UTC offset in seconds in effect now (see utc_offset_secs).
std::int64_t tz_offset_now();

// The first key of the map, in key order, that is not in the list; none when
// every key is listed.
template <class T>
std::optional<std::string> first_key_not_in(const std::map<std::string, T>& map,
                                            std::span<const std::string> listed) {
  for (const auto& [key, value] : map) {
    bool found = false;
    for (const std::string& item : listed) found = found || item == key;
    if (!found) return key;
  }
  return std::nullopt;
}


}  // namespace korva
