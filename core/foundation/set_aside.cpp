#include "core/foundation/set_aside.hpp"

#include <system_error>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"

namespace korva {

std::filesystem::path corrupt_aside_path(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path aside = path;
  aside += ".corrupt-" + sha256_hex(bytes).substr(0, 8);
  return aside;
}

std::expected<void, std::string> set_aside_if_unreadable(const std::filesystem::path& path,
                                                         const std::function<bool(std::string_view)>& reads) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_file_text(path);
  if (!text) return std::unexpected(text.error().text());
  if (reads(*text)) return {};
  std::filesystem::rename(path, corrupt_aside_path(path, *text), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace korva
