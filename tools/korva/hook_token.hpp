#pragma once
// The token an agent's hook presents to the service. Only its SHA-256 is in
// agents.json; the token itself sits in a file of its own under the data
// folder, readable by the person only, where the hook bridge (and the MCP
// guard) read it on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/files.hpp"

namespace korva {

// The folder of the agents' token files in the data folder.
inline constexpr std::string_view kHookTokenDir = "hook-tokens";

// The file name of an agent's token: the agent id with every byte outside
// [A-Za-z0-9._-] replaced by '_', then ".token" (so "mcp:cursor" gives
// "mcp_cursor.token"). An id that would name no file of its own (empty,
// "." or "..") is kept apart by the same replacement of its first byte.
std::string hook_token_file_name(std::string_view agent_id);

// <data folder>/hook-tokens/<file name>.
std::filesystem::path hook_token_path(const std::filesystem::path& data_dir, std::string_view agent_id);

// The token of the agent: the file's bytes when they are exactly 64
// lower-case hex digits, nothing otherwise (missing, unreadable, a line
// break, anything else). A file that is a symbolic link, or that others can
// read or write, does not count either: such a token may be known to
// someone else.
std::optional<std::string> read_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id);

// Writes the token: the folder made 0700 when missing, the file 0600 through
// write_secret_file_atomic.
std::expected<void, IoError> write_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id,
                                              std::string_view token);

// Removes the agent's token file; a missing one is no error.
std::expected<void, IoError> remove_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id);

}  // namespace korva
