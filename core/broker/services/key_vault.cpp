#include "core/broker/services/key_vault.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/set_aside.hpp"

namespace korva {
namespace {

constexpr std::string_view kProtectFailed = "DPAPI could not protect the key";

std::optional<std::map<std::string, std::string>> vault_map_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto members = read_map<std::string>(*value, read_string);
  if (!members) return std::nullopt;
  std::map<std::string, std::string> map;
  // A name given twice keeps its last value, as the toolkit reads maps.
  for (auto& [name, stored] : *members) map[name] = std::move(stored);
  return map;
}

void wipe(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

constexpr std::string_view kVaultBroken = "the key vault is broken: ";

// "vault.json.old-" and the UTC time as YYYYMMDD-HHMMSS, "-2", "-3" ... when
// that name is taken.
std::filesystem::path set_aside_name(const std::filesystem::path& path, std::int64_t now, int attempt) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = path.filename().string() + ".old-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return path.parent_path() / name;
}

}  // namespace

std::map<std::string, std::string> load_vault_map(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return {};
  return vault_map_from_text(*text).value_or(std::map<std::string, std::string>{});
}

std::string vault_map_text(const std::map<std::string, std::string>& map) {
  // std::map orders names by their bytes, which is the file's order.
  Json object = Json::object();
  for (const auto& [name, stored] : map) object.as_object().emplace_back(name, Json(stored));
  return json_pretty(object);
}

std::expected<void, std::string> save_vault_map(const std::filesystem::path& path,
                                                const std::map<std::string, std::string>& map) {
  if (auto written = write_secret_file_atomic(path, vault_map_text(map)); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

std::optional<Bytes> DpapiVault::dpapi_transform(std::span<const std::uint8_t> bytes, bool protect) const {
  if (!protect) return protect_.unprotect(bytes);
  auto sealed = protect_.protect(bytes);
  if (!sealed) {
    // The reason (never a value) goes to the log, so the person can see why
    // keys cannot be stored.
    append_log_line(path_.parent_path(), "vault: " + sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::expected<void, std::string> DpapiVault::prepare_write() const {
  // A vault.json that does not read may still hold keys the person wants
  // back; writing over it would lose them for good.
  const auto reads = [](std::string_view text) { return vault_map_from_text(text).has_value(); };
  return set_aside_if_unreadable(path_, reads);
}

void DpapiVault::check() {
  broken_.reset();
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path_, ec);
  const bool there = std::filesystem::exists(status);
  std::map<std::string, std::string> map;
  // A link would have every write replace it and every read follow it to
  // wherever it points.
  if (std::filesystem::is_symlink(status)) {
    broken_ = "vault.json is a symbolic link";
    return;
  }
  if (there && std::filesystem::is_regular_file(status) && std::filesystem::file_size(path_, ec) > kMaxVaultBytes) {
    broken_ = "vault.json is larger than " + std::to_string(kMaxVaultBytes) + " bytes";
    return;
  }
  if (there) {
    auto text = read_private_file(path_);
    if (!text) {
      broken_ = "vault.json cannot be read: " + text.error().text();
      return;
    }
    auto read = vault_map_from_text(*text);
    if (!read) {
      broken_ = "vault.json does not read as a vault";
      return;
    }
    map = std::move(*read);
  }
  auto key = protect_.key_present();
  if (!key) {
    broken_ = key.error();
    return;
  }
  if (map.empty()) return;
  if (!*key) {
    broken_ = "user key: the key file is missing, and vault.json holds keys sealed under it";
    return;
  }
  std::string closed;
  for (const auto& [name, stored] : map) {
    auto sealed = base64_decode_any(stored);
    std::optional<Bytes> plain = sealed ? protect_.unprotect(*sealed) : std::nullopt;
    if (plain) {
      wipe(*plain);
      continue;
    }
    if (!closed.empty()) closed += ", ";
    closed += name;
  }
  if (!closed.empty()) broken_ = "user key: the key file does not open what vault.json holds (" + closed + ")";
}

std::vector<std::string> DpapiVault::stored_names() const {
  std::vector<std::string> names;
  for (const auto& [name, stored] : load_vault_map(path_)) names.push_back(name);
  return names;
}

std::expected<std::string, std::string> DpapiVault::start_new(std::int64_t now) {
  std::error_code ec;
  std::string aside;
  if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
    for (int attempt = 1;; ++attempt) {
      const std::filesystem::path to = set_aside_name(path_, now, attempt);
      if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
      // Renamed, never copied: the bytes are kept exactly as they were,
      // whatever they hold.
      if (::rename(path_.c_str(), to.c_str()) != 0) {
        return std::unexpected("vault.json could not be set aside: " +
                               std::error_code(errno, std::system_category()).message());
      }
      aside = to.filename().string();
      break;
    }
  }
  // An unfit key (the wrong size, open to others, a link) can seal nothing
  // safely: it goes aside too, and the next put makes a fresh one.
  if (!protect_.key_present()) {
    const std::filesystem::path& key = protect_.key_path();
    for (int attempt = 1;; ++attempt) {
      const std::filesystem::path to = set_aside_name(key, now, attempt);
      if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
      if (::rename(key.c_str(), to.c_str()) != 0) {
        return std::unexpected("the user key could not be set aside: " +
                               std::error_code(errno, std::system_category()).message());
      }
      break;
    }
  }
  check();
  if (broken_) return std::unexpected(*broken_);
  return aside;
}

std::optional<std::string> DpapiVault::found_broken() {
  if (broken_) return broken_;
  // Found between two checks: a file that does not read, or keys sealed
  // under a user key that is gone, which a put would make afresh.
  auto text = read_private_file(path_);
  if (!text) return std::nullopt;
  auto map = vault_map_from_text(*text);
  if (!map) {
    broken_ = "vault.json does not read as a vault";
  } else if (!map->empty() && protect_.key_present() == std::expected<bool, std::string>(false)) {
    broken_ = "user key: the key file is missing, and vault.json holds keys sealed under it";
  }
  return broken_;
}

std::expected<void, std::string> DpapiVault::put(std::string_view name, std::span<const std::uint8_t> secret) {
  if (auto broken = found_broken()) return std::unexpected(std::string(kVaultBroken) + *broken);
  auto sealed = dpapi_transform(secret, true);
  if (!sealed) return std::unexpected(std::string(kProtectFailed));
  if (auto ready = prepare_write(); !ready) return ready;
  auto map = load_vault_map(path_);
  map[std::string(name)] = base64url_encode(*sealed);
  return save_vault_map(path_, map);
}

std::optional<std::string> DpapiVault::get(std::string_view name) {
  if (broken_) return std::nullopt;
  const auto map = load_vault_map(path_);
  const auto found = map.find(std::string(name));
  if (found == map.end()) return std::nullopt;
  auto sealed = base64_decode_any(found->second);
  if (!sealed) return std::nullopt;
  auto plain = dpapi_transform(*sealed, false);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  wipe(*plain);
  if (!is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

std::expected<void, std::string> DpapiVault::remove(std::string_view name) {
  if (auto broken = found_broken()) return std::unexpected(std::string(kVaultBroken) + *broken);
  if (auto ready = prepare_write(); !ready) return ready;
  auto map = load_vault_map(path_);
  map.erase(std::string(name));
  return save_vault_map(path_, map);
}

}  // namespace korva
