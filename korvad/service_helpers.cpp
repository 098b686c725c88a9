#include "korvad/service_helpers.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/action/lower_case.hpp"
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

std::optional<std::pair<std::string, std::string>> HeaderLines::next_header_pair() {
  while (!rest_.empty()) {
    const std::size_t lf = rest_.find('\n');
    const std::string_view line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::pair(lower_case(trim_white_space(line.substr(0, colon))),
                     std::string(trim_white_space(line.substr(colon + 1))));
  }
  return std::nullopt;
}

}  // namespace korva
