#include "korvad/service_helpers.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"

namespace korva {

void say_line(const std::filesystem::path& data_dir, std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  append_log_line(data_dir, text);
}

std::expected<std::optional<std::string>, std::string> env_token(const char* name) {
  const std::optional<std::string> value = env_var_opt(name);
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = trim_white_space(*value);
  if (!is_hex64(trimmed)) return std::unexpected(std::string(name) + " must be 64 hexadecimal characters");
  return std::optional<std::string>(std::string(trimmed));
}

std::int64_t tz_offset_now() { return utc_offset_secs(unix_now()); }

}  // namespace korva
