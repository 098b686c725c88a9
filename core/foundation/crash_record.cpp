#include "core/foundation/crash_record.hpp"

#include "core/foundation/clock.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

// The text made valid UTF-8, line breaks turned into blanks, so the record
// keeps its three lines whatever the reason holds.
std::string one_line(std::string_view text) {
  std::string out = utf8_lossy(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The first max_chars characters of valid UTF-8 text, never ending inside a
// character.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

std::filesystem::path crash_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "korvad-crash.txt";
}

void write_crash_record(const std::filesystem::path& data_dir, std::string_view kind,
                        std::string_view reason) {
  (void)create_private_dir(data_dir);
  const std::string cleaned = one_line(reason);
  std::string record = "ts=" + std::to_string(unix_now()) + "\n";
  record += "kind=" + one_line(kind) + "\n";
  record += "reason=";
  record += first_chars(cleaned, kCrashReasonMaxChars);
  record += "\n";
  // The reason may name files of the person; the record is private like the log.
  (void)write_secret_file_atomic(crash_file_path(data_dir), record);
}

std::optional<std::string> crash_field(std::string_view record_text, std::string_view name) {
  while (!record_text.empty()) {
    const std::size_t lf = record_text.find('\n');
    std::string_view line = record_text.substr(0, lf);
    record_text = lf == std::string_view::npos ? std::string_view() : record_text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace korva
