#pragma once
// korvad-crash.txt: why the last run of the service ended, for the supervisor.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The reason is cut to this many characters (code points, not bytes).
inline constexpr std::size_t kCrashReasonMaxChars = 500;

// The path of korvad-crash.txt in the data folder.
std::filesystem::path crash_file_path(const std::filesystem::path& data_dir);

// Replaces the crash record with three lines: "ts=<unix seconds>",
// "kind=<kind>" and "reason=<reason>", the reason's line breaks turned into
// blanks and cut to kCrashReasonMaxChars characters. Best effort: failures are
// ignored, since this runs while the process is already going down.
void write_crash_record(const std::filesystem::path& data_dir, std::string_view kind,
                        std::string_view reason);

// The rest of the first line that begins with name + "=" (exact, case counts),
// or none.
std::optional<std::string> crash_field(std::string_view record_text, std::string_view name);

}  // namespace korva
