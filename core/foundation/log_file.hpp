#pragma once
// korvad.log: one line per note, kept small by cutting it to its newer half.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korva {

// The cut happens once the file is larger than this many bytes.
inline constexpr std::uintmax_t kLogCutSize = 262144;

// The path of korvad.log in the data folder.
std::filesystem::path log_file_path(const std::filesystem::path& data_dir);

// Appends "<unix seconds> <text>\n", the text's line breaks turned into
// blanks. A file above kLogCutSize is first cut to what follows the first
// line feed at or after its middle. Best effort: every failure is ignored, so
// a broken log never stops the caller.
void append_log_line(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace korva
