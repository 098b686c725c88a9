#pragma once
// Loading the owner's signing key from the data folder, and the owner's
// published public key.

#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {

inline constexpr const char* kOwnerKeyFile = "owner.key";
inline constexpr const char* kOwnerPubFile = "owner.pub";

// The key in <data_dir>/owner.key: the file's text trimmed of white space at
// both ends must be exactly 64 hex characters (either case), the 32-byte
// seed. A missing or unreadable file, another length or a non-hex character
// gives none and no message; callers report the absence in their own words.
// A key file that other users of the computer may read still loads, but one
// line in korvad.log says so (never anything of its content).
std::optional<OwnerKey> load_owner_key(const std::filesystem::path& data_dir);

// The key made from a known seed, for tools and tests.
OwnerKey owner_key_from_seed(const ed25519::Seed& seed);

// The text of <data_dir>/owner.pub trimmed of white space at both ends, or
// none when the file cannot be read. The text is not checked here.
std::optional<std::string> read_owner_pub(const std::filesystem::path& data_dir);

}  // namespace korva
