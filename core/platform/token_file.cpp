#include "core/platform/token_file.hpp"

#include "core/foundation/codec.hpp"
#include "core/foundation/set_aside.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<std::string, IoError> load_or_create_token(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (text) {
    const std::string_view trimmed = trim_white_space(*text);
    bool valid = trimmed.size() == 64;
    for (char c : trimmed) valid = valid && is_hex_digit(c);
    if (valid) return std::string(trimmed);
  } else if (text.error().refused()) {
    // A link, pipe, device or folder in the token's place is kept as found,
    // beside the fresh token, rather than replaced or written through.
    if (auto aside = set_aside_damaged(path); !aside) {
      return std::unexpected(text.error());
    }
  }

  // Missing, unreadable or malformed: a fresh token replaces it.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dir(parent); !made) return std::unexpected(IoError(made.error()));
  }
  const Bytes raw = random_bytes(32);
  std::string token = hex_lower(raw);
  if (auto written = write_secret_file_atomic(path, token); !written) {
    return std::unexpected(written.error());
  }
  return token;
}

}  // namespace korva
