#pragma once
// The broker's key vault: the person's real keys, kept in vault.json in the
// data folder with each value protected for the signed-in user, so the file
// alone is useless on another account or machine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"
#include "core/platform/user_protect.hpp"

namespace korva {

inline constexpr std::string_view kVaultFile = "vault.json";

// How the broker reaches real keys. Names are compared byte for byte. The
// broker keeps its one vault behind a lock of its own and takes it around
// every call; implementations keep no lock.
class KeyVault {
 public:
  virtual ~KeyVault() = default;
  // Stores the secret under the name, replacing an earlier one.
  virtual std::expected<void, std::string> put(std::string_view name, std::span<const std::uint8_t> secret) = 0;
  // The secret as text; none when there is no such name or it cannot be
  // opened as UTF-8 text.
  virtual std::optional<std::string> get(std::string_view name) = 0;
  // Forgets the name; the file is written even when the name was not there.
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

// The vault over vault.json. Each value is the secret sealed by the user's
// protection (UserProtect) and written in base64url without padding. No copy
// of the file is kept in memory: every call reads it, and put and remove
// write it back whole.
class DpapiVault final : public KeyVault {
 public:
  // `key_path` is the user's protection key (user_protect_key_path() in the
  // service; tests stand in for another user with another key).
  explicit DpapiVault(std::filesystem::path vault_path, std::filesystem::path key_path = user_protect_key_path())
      : path_(std::move(vault_path)), protect_(std::move(key_path)) {}

  std::expected<void, std::string> put(std::string_view name, std::span<const std::uint8_t> secret) override;
  std::optional<std::string> get(std::string_view name) override;
  std::expected<void, std::string> remove(std::string_view name) override;

  // Seals (protect) or opens (unprotect) bytes for this user; none when that
  // fails.
  std::optional<Bytes> dpapi_transform(std::span<const std::uint8_t> bytes, bool protect) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Moves a vault.json that is there but does not read aside before it is
  // written over, and refuses to write over one that cannot be read at all.
  std::expected<void, std::string> prepare_write() const;

  std::filesystem::path path_;
  UserProtect protect_;
};

// The vault's members: name to stored text. A missing or unreadable file, or
// one that is not a single JSON object whose values are all strings (white
// space around it allowed), gives an empty map.
std::map<std::string, std::string> load_vault_map(const std::filesystem::path& path);

// The file's text: "{}" when empty, else one member per line with two-space
// indentation, names in byte order, no line break at the end.
std::string vault_map_text(const std::map<std::string, std::string>& map);

// Writes the map's text over the file, atomically and readable by its owner
// only; an error gives the operating system's wording.
std::expected<void, std::string> save_vault_map(const std::filesystem::path& path,
                                                const std::map<std::string, std::string>& map);

}  // namespace korva
