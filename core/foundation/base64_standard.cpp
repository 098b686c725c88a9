#include "core/foundation/base64_standard.hpp"

namespace korva {

std::optional<Bytes> base64_standard_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::optional<Bytes> decoded = base64_decode_any(text);
  // Canonical: the bits left over before the padding must be zero, which
  // holds exactly when encoding the bytes again gives the text back.
  if (!decoded || base64_encode(*decoded) != text) return std::nullopt;
  return decoded;
}

}  // namespace korva
