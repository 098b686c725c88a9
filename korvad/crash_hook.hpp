#pragma once
// The crash hook: a fatal error in the service leaves a "panic" crash record
// behind, which the supervisor keeps instead of writing its own, so the
// record names the place that failed rather than only the exit.

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace korva {

// The crash record's reason for a fatal error: "panicked at " + file + ":" +
// line + ":" + column, then ":" + a line break + the message when there is
// one. The record turns the line break into a blank.
std::string panic_reason(std::string_view message, const std::source_location& where);

// Installs the hook in place of the current fatal-error handler. The hook
// writes the crash record into the data folder and then calls the handler
// it replaced, if any. Later calls only change the data folder.
void install_panic_hook(const std::filesystem::path& data_dir);

}  // namespace korva
