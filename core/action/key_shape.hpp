#pragma once
// Private keys known by what they hold rather than by their names: a file
// with a PEM or OpenSSH private-key block in its first pages (alone, after
// certificates or a tool's attribute lines, or inside a JSON or .env-like
// text), an age identity, or a PuTTY key.

#include <string_view>

namespace korva {

// Whether the file at `path` (as the file system spells it) holds a private
// key near its start. Reads at most the first pages of a regular file,
// without blocking on a pipe or a device; false when it cannot be read.
bool holds_private_key(std::string_view path);

// Whether text begins like a private key.
bool begins_like_private_key(std::string_view text);

// Whether text holds the opening line of a private-key block anywhere
// ("-----BEGIN ... PRIVATE KEY-----" of any type, written on a line of its
// own or inside a quoted value) or an age identity.
bool holds_private_key_block(std::string_view text);

}  // namespace korva
