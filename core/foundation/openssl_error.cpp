/*
 * Takes the oldest queued error before clearing the rest, and falls back to OpenSSL's generic
 * formatted text when the code has no reason string.
 */
#include "core/foundation/openssl_error.hpp"

#include <openssl/err.h>

namespace korva {

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace korva
