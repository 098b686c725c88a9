#include "core/broker/key_vault.hpp"

#include <openssl/crypto.h>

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

}  // namespace

std::map<std::string, std::string> load_vault_map(const std::filesystem::path& path) {
  auto text = read_file_text(path);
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

std::expected<void, std::string> DpapiVault::put(std::string_view name, std::span<const std::uint8_t> secret) {
  auto sealed = dpapi_transform(secret, true);
  if (!sealed) return std::unexpected(std::string(kProtectFailed));
  if (auto ready = prepare_write(); !ready) return ready;
  auto map = load_vault_map(path_);
  map[std::string(name)] = base64url_encode(*sealed);
  return save_vault_map(path_, map);
}

std::optional<std::string> DpapiVault::get(std::string_view name) {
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
  if (auto ready = prepare_write(); !ready) return ready;
  auto map = load_vault_map(path_);
  map.erase(std::string(name));
  return save_vault_map(path_, map);
}

}  // namespace korva
