#pragma once
// Private keys known by what they hold rather than by their names: a file
// whose first line is a PEM or OpenSSH private-key header, or a PuTTY key.

#include <string_view>

namespace korva {

// Whether the file at `path` (as the file system spells it) begins like a
// private key. Reads at most a few dozen bytes of a regular file, without
// blocking on a pipe or a device; false when it cannot be read.
bool holds_private_key(std::string_view path);

// Whether text begins like a private key.
bool begins_like_private_key(std::string_view text);

}  // namespace korva
