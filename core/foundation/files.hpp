#pragma once
// Whole-file reads and writes of the data folder, the service tokens, and the
// comparison of a presented token with a stored one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korva {

// A failed file operation; text() is the operating system's wording, or for
// a file refused by the guarded reads below, what is wrong with it.
class IoError {
 public:
  explicit IoError(std::error_code code) : code_(code) {}
  static IoError from_errno(int err) { return IoError(std::error_code(err, std::system_category())); }
  // A file that is there but refused as it is; `note` says why, or when
  // empty the system's wording for `err` does.
  static IoError refusal(int err, std::string note) {
    IoError error = from_errno(err);
    error.note_ = std::move(note);
    error.refused_ = true;
    return error;
  }

  const std::error_code& code() const { return code_; }
  std::string text() const { return note_.empty() ? code_.message() : note_; }
  // True for a file that is there but refused as it is (a link, a pipe, a
  // device, a folder, a file past its limit): damage, not a missing file.
  bool refused() const { return refused_; }

 private:
  std::error_code code_;
  std::string note_;
  bool refused_ = false;
};

// The most read_file_text takes of a file when no limit is given.
inline constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

// The most a file of the data folder or the key folder may hold when the
// table of limits (private_file_limit) names no limit of its own.
inline constexpr std::size_t kPrivateFileLimit = 16 * 1024 * 1024;

// Replaces the file whole: the bytes go to a new sibling of a unique name
// (the path with ".tmp-" and random hex digits appended), made mode 0600 and
// never through a link, which is flushed to disk and renamed over the path;
// the folder is then flushed too, so the new file survives a power cut. The
// rename replaces a link at the path itself, never what it points to. When a
// step fails the sibling is removed and the first error returned; the target
// is then unchanged. The parent folder must exist.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes);
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);

// For tests: every whole-file write to this exact path fails with the
// system error `err` (0 ends that), as when the disk refuses it.
void fail_writes_for_tests(const std::filesystem::path& path, int err);

// The same for secrets: the temporary sibling is made mode 0600 before any
// byte is written, so the secret is never readable by others, not even for
// a moment.
std::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes);

// The whole file as it is (bytes, no decoding). The file is opened without
// waiting (a pipe or a device put in its place never holds the caller) and
// must be a plain file of at most `limit` bytes; anything else is refused
// (IoError::refused). A link is followed: use read_private_file for the
// files of the data folder and the key folder.
std::expected<std::string, IoError> read_file_text(const std::filesystem::path& path,
                                                   std::size_t limit = kReadLimit);

// The guarded read of a file of the data folder or the key folder: as
// read_file_text, but a symbolic link in the file's place is refused rather
// than followed, and the limit is the one private_file_limit gives for the
// file's name. A file that is there but refused is damage: it is named once
// per process (note_file_damage) and left exactly as it was found.
std::expected<std::string, IoError> read_private_file(const std::filesystem::path& path);

// The most the data-folder file of this name may hold.
std::size_t private_file_limit(std::string_view file_name);

// Opens the file for appending, making it 0600 when it is new. A link, a
// pipe, a device or a folder in its place is refused (no wait, nothing
// followed). The descriptor is the caller's to close.
std::expected<int, IoError> open_private_append(const std::filesystem::path& path);

// Whether a file the store opens itself (an SQLite database) may be opened:
// missing, or a plain file that is not a link. Nothing is opened, so a pipe
// cannot hold the caller; what is refused is named as damage.
std::expected<void, IoError> check_private_file(const std::filesystem::path& path);

// Names a damaged file of the data folder once per process and reason: on
// standard error and in korvad.log of the folder holding it. Later calls for
// the same file and reason say nothing.
// With `say` false the damage is only remembered: for a caller that has
// named it in words of its own.
void note_file_damage(const std::filesystem::path& path, std::string_view reason, bool say = true);

// A damaged file named so far: its name in the data folder and the reason.
struct FileDamage {
  std::string file;
  std::string reason;
};

// Every damaged file named by note_file_damage in this process, oldest
// first, for the service's health report.
std::vector<FileDamage> noted_file_damage();

// Where note_file_damage also writes its lines: the service's data folder,
// set once at its start. Without it damage is named on standard error only.
void set_file_damage_log_folder(const std::filesystem::path& data_dir);

// Creates the folder and any missing parents, each new folder with mode 0700.
// Folders that already exist are left as they are. Succeeds when the folder
// exists afterwards.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path);

// True exactly when both texts have the same length and bytes. Every byte of
// the shorter text is looked at, with no early exit and no branch on the data,
// so the time taken does not tell where a presented token went wrong.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace korva
