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
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/platform/user_protect.hpp"

namespace korva {

inline constexpr std::string_view kVaultFile = "vault.json";
// The most vault.json may hold; a larger file is not read.
inline constexpr std::uintmax_t kMaxVaultBytes = 4 * 1024 * 1024;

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
  // Why the vault refuses every call until the person starts a new one;
  // none while it works.
  virtual std::optional<std::string> broken() const { return std::nullopt; }
  // The names stored, as found.
  virtual std::vector<std::string> stored_names() const { return {}; }
  // Starts an empty vault, keeping the old one aside; the name it was kept
  // under, empty when there was nothing to keep.
  virtual std::expected<std::string, std::string> start_new(std::int64_t /*now*/) { return std::string(); }
  // Marks the vault broken for a reason found outside it (the service's own
  // check of its settings files).
  virtual void mark_broken(std::string /*why*/) {}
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
  std::optional<std::string> broken() const override { return broken_; }
  std::vector<std::string> stored_names() const override;
  std::expected<std::string, std::string> start_new(std::int64_t now) override;
  void mark_broken(std::string why) override { broken_ = std::move(why); }

  // Seals (protect) or opens (unprotect) bytes for this user; none when that
  // fails.
  std::optional<Bytes> dpapi_transform(std::span<const std::uint8_t> bytes, bool protect) const;

  const std::filesystem::path& path() const { return path_; }

  // Looks at vault.json and the user's key together, reading only, and
  // marks the vault broken when they do not hold together: the file cannot
  // be read or does not read as a vault, or the key is unfit, or it is
  // missing or does not open a key the file holds. A broken vault is never
  // written or read until start_new sets it aside: every call refuses, so
  // keys that may still be rescued are never written over, and no key is
  // made afresh over values sealed under the old one.
  void check();
  // stored_names: the names vault.json holds as found, for telling the
  // person which keys must be given again; empty when it does not read.
  // start_new: the person's choice to start again. vault.json is set aside
  // whole as "vault.json.old-" and the UTC time (renamed, never removed),
  // and so is a key file that is unfit; the vault is empty and works again
  // (a fit key is made on the next put).

 private:
  // Moves a vault.json that is there but does not read aside before it is
  // written over, and refuses to write over one that cannot be read at all.
  std::expected<void, std::string> prepare_write() const;
  // Why a write must not go ahead: the vault found broken, now or before.
  std::optional<std::string> found_broken();

  std::filesystem::path path_;
  UserProtect protect_;
  std::optional<std::string> broken_;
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
