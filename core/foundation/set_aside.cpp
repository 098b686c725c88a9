/*
 * Moves damaged entries aside by renaming them within their own folder, which frees the path and
 * keeps the bytes. One route reads the file, lets the caller's check judge it and names the copy
 * after its content; the other never opens the entry and draws a name from random bits.
 */
#include "core/foundation/set_aside.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdint>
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
  auto text = read_private_file(path);
  if (!text) return std::unexpected(text.error().text());
  if (reads(*text)) return {};
  // The same bytes give the same name, so finding identical damage again does not pile up copies.
  std::filesystem::rename(path, corrupt_aside_path(path, *text), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<std::filesystem::path, std::string> set_aside_damaged(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  std::array<std::uint8_t, 6> bits{};
  // GRND_NONBLOCK fails rather than waits when the random source is not ready; the low 48 bits of
  // the clock then fill the six bytes.
  if (::getrandom(bits.data(), bits.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bits.size())) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  aside += ".damaged-" + hex_lower(bits);
  // rename moves the entry itself: a link is moved, never what it names.
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(ec.message());
  return aside;
}

}  // namespace korva
