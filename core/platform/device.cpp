/*
 * Gathers candidate texts for the device's name and settles on one, and sorts the machine into
 * server or pc. device_name reads the sources and hands them to pick_device_name, which passes
 * each text it may return through clean_device_name first. The kind takes a separate path:
 * detect_device_kind keeps the first answer of device_kind_for in a static, while
 * device_kind_from_reg_output works on the given text alone.
 */
#include "core/platform/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/foundation/utf8.hpp"

namespace korva {
namespace {

// Counts code points, not bytes: 45 two-byte characters with a limit of 40 stop at byte 80. The
// result is a view into the argument and lives no longer than it.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    // A step is at least one byte, so a reported length of 0 cannot keep the loop from ending.
    i += std::max<std::size_t>(utf8_front(text.substr(i)).first, 1);
  }
  return text.substr(0, i);
}

// A variable that is unset or not valid UTF-8 counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte, already zero, is outside the size passed on, so the text stays terminated even
  // when a long name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string clean_device_name(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto [len, c] = utf8_front(std::string_view(valid).substr(i));
    len = std::max<std::size_t>(len, 1);
    // Tested on the code point, not on bytes: U+0085 goes, while the byte 0x85 inside U+00C5 (C3
    // 85) stays.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control) kept.append(valid, i, len);
    i += len;
  }
  return std::string(first_chars(trim_white_space(kept), kDeviceNameMaxChars));
}

std::string pick_device_name(const std::optional<std::string>& file_text,
                             const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& host_name_var,
                             const std::optional<std::string>& system_host_name) {
  if (file_text) {
    std::string name = clean_device_name(*file_text);
    if (!name.empty()) return name;
  }
  // The blank test looks at the raw text, where a control character is not white space: a value of
  // U+0001 U+0002 enters this branch, cleans to nothing and gives the fallback without asking the
  // host names.
  if (computer_name && !trim_white_space(*computer_name).empty()) {
    std::string name = clean_device_name(*computer_name);
    return name.empty() ? std::string(kFallbackDeviceName) : name;
  }
  for (const auto* source : {&host_name_var, &system_host_name}) {
    if (*source) {
      std::string name = clean_device_name(**source);
      if (!name.empty()) return name;
    }
  }
  return std::string(kFallbackDeviceName);
}

std::string device_name(const std::filesystem::path& data_dir) {
  std::optional<std::string> file_text;
  if (auto text = read_private_file(data_dir / kDeviceNameFile)) file_text = std::move(*text);
  const std::optional<std::string> computer_name = env_text("COMPUTERNAME");
  const std::optional<std::string> host_name_var = env_text("HOSTNAME");
  return pick_device_name(file_text, computer_name, host_name_var, system_host_name());
}

std::string_view device_kind_for(const std::optional<std::string_view>& env_value) {
  if (env_value && (*env_value == "server" || *env_value == "pc")) {
    // Literals are returned rather than the view passed in, so the result outlives the caller's
    // text and detect_device_kind can keep it.
    return *env_value == "server" ? std::string_view("server") : std::string_view("pc");
  }
  // On Windows the installation type decides (device_kind_from_reg_output);
  // Linux has no such setting, so every other machine counts as a pc.
  return "pc";
}

std::string_view detect_device_kind() {
  static const std::string_view kind = [] {
    const char* value = std::getenv("KORVA_DEVICE_KIND");
    return device_kind_for(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return kind;
}

std::string_view device_kind_from_reg_output(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Moved on before the line is judged, so the continue below cannot meet the same line again; a
    // last line without a line feed leaves this empty.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Trimming both ends tests the same as trimming the start only: the name
    // itself holds no white space.
    if (!trim_white_space(line).starts_with("InstallationType")) continue;

    const std::size_t reg_sz = line.find("REG_SZ");
    if (reg_sz == std::string_view::npos) return "pc";
    std::string value(trim_white_space(line.substr(reg_sz + 6)));
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return value.starts_with("server") ? "server" : "pc";
  }
  return "pc";
}

}  // namespace korva
