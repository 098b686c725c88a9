#pragma once
// The service's token files (daemon.token, connector.token): read when they
// hold a token, made anew when they do not.

#include <expected>
#include <filesystem>
#include <string>

#include "core/foundation/files.hpp"

namespace korva {

// The token of a token file: the file's text trimmed of white space when that
// is exactly 64 hex characters of either case (returned as it is). Any other
// file, or none, is replaced by a new token of 32 random bytes in lower-case
// hex, written 0600 (its folder made 0700 when missing). Errors are those of
// creating the folder or writing the file.
std::expected<std::string, IoError> load_or_create_token(const std::filesystem::path& path);

}  // namespace korva
