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

namespace korva {

// A failed file operation; text() is the operating system's wording.
class IoError {
 public:
  explicit IoError(std::error_code code) : code_(code) {}
  static IoError from_errno(int err) { return IoError(std::error_code(err, std::system_category())); }

  const std::error_code& code() const { return code_; }
  std::string text() const { return code_.message(); }

 private:
  std::error_code code_;
};

// Replaces the file whole: the bytes go to the sibling named by the path with
// ".tmp" appended, which is flushed to disk and renamed over the path; the
// folder is then flushed too, so the new file survives a power cut. When a
// step fails the sibling is removed and the first error returned; the target
// is then unchanged. The parent folder must exist. Callers serialise writes
// to one path (they share the temporary name).
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes);
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);

// The same for secrets: the temporary sibling is made mode 0600 before any
// byte is written, so the secret is never readable by others, not even for
// a moment.
std::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes);

// The whole file as it is (bytes, no decoding).
std::expected<std::string, IoError> read_file_text(const std::filesystem::path& path);

// Creates the folder and any missing parents, each new folder with mode 0700.
// Folders that already exist are left as they are. Succeeds when the folder
// exists afterwards.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path);

// True exactly when both texts have the same length and bytes. Every byte of
// the shorter text is looked at, with no early exit and no branch on the data,
// so the time taken does not tell where a presented token went wrong.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace korva
