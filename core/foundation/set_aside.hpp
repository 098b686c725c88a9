#pragma once
// Keeping a damaged file for the person before a save replaces it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korva {

// The name a damaged file is kept under: its own name with ".corrupt-" and
// the first 8 hex digits of the SHA-256 of its bytes appended, so two
// different damaged versions never overwrite each other.
std::filesystem::path corrupt_aside_path(const std::filesystem::path& path, std::string_view bytes);

// When a file is there but `reads` refuses its bytes, renames it to
// corrupt_aside_path, so a damaged file can still be looked at and mended by
// hand after a save writes a new one. A missing file needs nothing. A file
// that is there but cannot be read now (no permission, a folder of that
// name) is an error: nothing may be written in its place while we cannot
// tell what it holds. Errors are the operating system's wording.
std::expected<void, std::string> set_aside_if_unreadable(const std::filesystem::path& path,
                                                         const std::function<bool(std::string_view)>& reads);

// Moves whatever is at the path (a link, a pipe, a folder, a file past its
// limit: an entry that must not be read or written through) to a name of
// its own beside it, the path with ".damaged-" and random hex digits
// appended, so a fresh file can be made in its place while the entry stays
// exactly as it was found. Gives the new name; errors are the operating
// system's wording.
std::expected<std::filesystem::path, std::string> set_aside_damaged(const std::filesystem::path& path);

}  // namespace korva
