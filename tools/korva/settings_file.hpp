#pragma once
// An agent's settings file as the tool may read and change it: where its
// bytes really live, reading it whole, and replacing it so that a reader
// sees either the old file or the new one, never a half-written file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korva {

// A settings path and the file that holds its bytes. For a symbolic link
// the target is the file the link leads to (followed only when it belongs
// to the person running the tool); otherwise both are the same path.
struct SettingsTarget {
  std::filesystem::path path;
  std::filesystem::path target;
  bool exists = false;
  bool is_link = false;
  mode_t mode = 0600;  // permission bits of the existing file
};

// Settings files larger than this are not read: no agent's settings are
// that big, and the tool holds a file whole in memory.
inline constexpr std::size_t kMaxSettingsBytes = 64u << 20;

// Where the path's bytes live. Fails, with a short English reason, for a
// path that is neither missing nor a regular file (or a link to one), for a
// file that belongs to another user or has other hard links, and for a link whose target is missing
// or belongs to another user. A missing file is no failure: `exists` is
// false and the target is the path itself, in a folder that must belong to
// the person.
std::expected<SettingsTarget, std::string> resolve_settings_file(const std::filesystem::path& path);

// The target's bytes, at most kMaxSettingsBytes.
std::expected<std::string, std::string> read_settings_bytes(const SettingsTarget& target);

// Replaces the target's bytes: a new sibling is created 0600 (never an
// existing file), written, given the old file's permission bits, flushed to
// disk and renamed over the target; the folder is flushed after. A failure
// removes the sibling and leaves the target as it was.
std::expected<void, std::string> replace_settings_bytes(const std::filesystem::path& target, const std::string& bytes,
                                                        mode_t mode);

// Removes a file the tool created itself.
std::expected<void, std::string> remove_settings_file(const std::filesystem::path& target);

}  // namespace korva
