#pragma once
// Per-user protection of small secrets at rest. Values are sealed with
// AES-256-GCM under a 32-byte key that belongs to the signed-in user and
// lives outside the data folder, so a stored value (the key vault's file, a
// copied data folder, a backup of it) is useless without that user's key.
//
// The key is a file of exactly 32 bytes, mode 0600, owned by the user, in a
// folder of mode 0700. It is made on the first protect and never replaced:
// replacing it would make every value sealed under it unreadable for good.
// It does not stop programs that run as the same user, and whoever can read
// the user's files (root, a stolen unencrypted disk) can read the key.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/foundation/codec.hpp"

namespace korva {

// user-protect.key in the folder "halvion-korva" of the configuration folder
// (config_home_dir); empty when there is no configuration folder.
std::filesystem::path user_protect_key_path();

class UserProtect {
 public:
  explicit UserProtect(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

  const std::filesystem::path& key_path() const { return key_path_; }

  // The protected form: a version byte, a 12-byte random nonce, the
  // ciphertext and the 16-byte tag; the additional data is a fixed label and
  // the user id. Makes the key when there is none yet. Fails, with a text
  // that names the step and the system's error (never a value), when the key
  // cannot be made or read, or when the key file is unfit: not 32 bytes, a
  // symbolic link, not a plain file, owned by another user, or open to the
  // group or others.
  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) const;

  // The bytes that protect was given; none for a value made under another
  // key or user, a damaged value, or a key that is missing or unfit. Never
  // makes a key.
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) const;

  // Looks at the key without making one: true when it is there and fit,
  // false when there is none, or why it is unfit (the texts protect gives).
  std::expected<bool, std::string> key_present() const;

 private:
  std::filesystem::path key_path_;
};

}  // namespace korva
