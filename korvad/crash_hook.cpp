#include "korvad/crash_hook.hpp"

#include <mutex>

#include "core/foundation/crash_record.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

// The hook is a plain function, so what it needs lives here. It is set once
// on the main thread during start-up, before any other thread exists, and
// only read afterwards, from whichever thread fails.
std::filesystem::path* g_data_dir = nullptr;
FatalHandler g_previous = nullptr;
std::once_flag g_installed;

void panic_hook(std::string_view message, const std::source_location& where) {
  if (g_data_dir != nullptr) write_crash_record(*g_data_dir, "panic", panic_reason(message, where));
  if (g_previous != nullptr) g_previous(message, where);
}

}  // namespace

std::string panic_reason(std::string_view message, const std::source_location& where) {
  std::string reason = "panicked at ";
  reason += where.file_name();
  reason += ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  if (!message.empty()) {
    reason += ":\n";
    reason += message;
  }
  return reason;
}

void install_panic_hook(const std::filesystem::path& data_dir) {
  // Never freed: the hook may run while the process is going down.
  if (g_data_dir == nullptr) {
    g_data_dir = new std::filesystem::path(data_dir);
  } else {
    *g_data_dir = data_dir;
  }
  std::call_once(g_installed, [] { g_previous = set_fatal_handler(&panic_hook); });
}

}  // namespace korva
