/*
 * Holds one process-wide handler in an atomic pointer, so installing one and failing on another
 * thread don't race.
 */
#include "core/foundation/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korva {
namespace {
std::atomic<FatalHandler> g_handler{nullptr};
}

FatalHandler set_fatal_handler(FatalHandler handler) { return g_handler.exchange(handler); }

void fatal(std::string_view message, const std::source_location& where) {
  if (FatalHandler handler = g_handler.load()) handler(message, where);
  // The precision bounds the print, since a string_view need not end in a null byte.
  std::fprintf(stderr, "korva: fatal at %s:%u:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace korva
