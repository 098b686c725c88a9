#pragma once
// Agents' settings files read with certainty, including those that their
// client documents as JSON with comments (VS Code's mcp.json): `//` and `/* */` comments and trailing commas. They are
// read by blanking the comments and trailing commas out of a copy, byte for
// byte, so that the strict JSON reader gives the value and every member keeps
// its byte range in the original text. A change replaces only the bytes of
// the members that changed; every comment and all formatting elsewhere stay.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

// A settings file's JSON when it reads with certainty: valid UTF-8, one
// JSON object, no member repeated at any depth (another reader could take
// the other copy). Fails with a short English reason otherwise.
std::expected<Json, std::string> read_settings_json(std::string_view bytes);

// The text with each comment and trailing comma replaced by spaces (line
// breaks inside a block comment kept), a leading UTF-8 byte order mark
// blanked too: the same length, the same offsets. Fails for a comment that
// does not end or a string that does not close.
std::expected<std::string, std::string> jsonc_blanked(std::string_view text);

// The settings of a JSONC file when they read with certainty: as
// read_settings_json does for the blanked text.
std::expected<Json, std::string> read_jsonc_settings(std::string_view text);

// The text with the object held by the top-level member `member` changed to
// `object`: each of its members whose value differs is replaced in place,
// written as pretty JSON indented like the line it starts on. `object` must
// hold the same member names in the same order as the text does; otherwise
// the change cannot be made in place and fails.
std::expected<std::string, std::string> jsonc_replace_members(std::string_view text, std::string_view member,
                                                              const Json& object);

}  // namespace korva
