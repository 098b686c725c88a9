/*
 * Keeps two stores in step: a token file with an agent's raw token, and the agents.json registry
 * with that token's digest under the agent's id. The functions that change the registry take its
 * lock, read the whole list, change one record and write the whole list back. Registering returns
 * a Registration, which carries what undo_registration needs to restore both stores when a later
 * step fails. unregister_agent works from digests its caller kept instead.
 */
#include "tools/korva/agent_registration.hpp"

#include <algorithm>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/random.hpp"
#include "tools/korva/hook_token.hpp"

namespace korva {
namespace {

// The registry's records; a missing file is an empty registry, a file that
// does not read is an error (writing it back would lose what it holds).
std::expected<std::vector<Rec>, std::string> read_registry(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = agents_json_path(data_dir);
  std::error_code ec;
  // symlink_status does not follow a link, so an agents.json link with a missing target goes on to
  // the read instead of passing for an empty registry.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<Rec>{};
  auto text = read_private_file(path);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error().text());
  auto records = parse_agent_registry(*text);
  if (!records) return std::unexpected(path.string() + " does not read as a list of agents; it was left as it is");
  return std::move(*records);
}

// Replaces the whole file with recs, so the caller must hold the registry's lock from before its
// read_registry; a record added in between would be lost.
std::expected<void, std::string> write_registry(const std::filesystem::path& data_dir, const std::vector<Rec>& recs) {
  const std::filesystem::path path = agents_json_path(data_dir);
  if (auto ok = write_file_atomic(path, agent_registry_text(recs)); !ok) {
    return std::unexpected("cannot write " + path.string() + ": " + ok.error().text());
  }
  return {};
}

// Waits for the registry's lock, which the service holds while it marks
// agents announced. A folder that is not there holds no registry to guard.
std::expected<FileLock, std::string> lock_registry(const std::filesystem::path& data_dir) {
  auto lock = lock_file(agents_lock_path(data_dir), true);
  if (lock) return std::move(*lock);
  std::error_code ec;
  // A folder known to be missing gives an empty FileLock, and the caller goes on to find no
  // records. If the check itself fails, the lock's own error is passed on.
  if (!std::filesystem::exists(data_dir, ec) && !ec) return FileLock();
  return std::unexpected(lock.error().text);
}

// The token file as it was before the registration: its old value, or no
// file at all.
std::expected<void, std::string> put_back_token(const std::filesystem::path& data_dir, std::string_view token_file_id,
                                                const Registration& reg) {
  auto done = reg.previous_token ? write_hook_token(data_dir, token_file_id, *reg.previous_token)
                                 : remove_hook_token(data_dir, token_file_id);
  if (!done) return std::unexpected("cannot put back the agent's token file: " + done.error().text());
  if (reg.made_token_folder) {
    // Only while it is still empty: another agent's token may have come.
    std::error_code ec;
    std::filesystem::remove(data_dir / kHookTokenDir, ec);
  }
  return {};
}

}  // namespace

// Hashes the token file's text and looks for a record with both this id and that digest. False
// also covers a registry that cannot be read, so it does not prove the id is absent.
bool agent_registered_with_token(const std::filesystem::path& data_dir, std::string_view registry_id,
                                 std::string_view token_file_id) {
  const auto token = read_hook_token(data_dir, token_file_id);
  if (!token) return false;
  const std::string digest = sha256_hex(*token);
  auto recs = read_registry(data_dir);
  if (!recs) return false;
  return std::any_of(recs->begin(), recs->end(),
                     [&](const Rec& r) { return r.id == registry_id && r.token_sha256 == digest; });
}

std::expected<Registration, std::string> register_agent(const std::filesystem::path& data_dir,
                                                        std::string_view registry_id, std::string_view token_file_id,
                                                        std::int64_t now) {
  // Comes before the lock: lock_registry accepts a missing folder without a real lock, which would
  // leave the registry write below unguarded.
  if (auto made = create_private_dir(data_dir); !made) {
    return std::unexpected("cannot create the data folder " + data_dir.string() + ": " + made.error().message());
  }
  auto lock = lock_registry(data_dir);
  if (!lock) return std::unexpected(lock.error());
  // Read before a token is made, so a registry that does not parse ends the call with the token
  // file untouched.
  auto recs = read_registry(data_dir);
  if (!recs) return std::unexpected(recs.error());

  Bytes random = random_bytes(32);
  std::string token = hex_lower(random);
  std::fill(random.begin(), random.end(), 0);
  Registration reg;
  // The digest is of the 64-character hex text, not the 32 raw bytes, because
  // agent_registered_with_token hashes the text it reads back. It must be taken before token is
  // overwritten below.
  reg.token_sha256 = sha256_hex(token);
  reg.previous_token = read_hook_token(data_dir, token_file_id);
  std::error_code ec;
  // Asked before the token is written, since afterwards the folder is there either way. If the
  // check fails the flag stays false, and put_back_token leaves the folder alone.
  reg.made_token_folder = !std::filesystem::exists(data_dir / kHookTokenDir, ec) && !ec;
  auto written = write_hook_token(data_dir, token_file_id, token);
  std::fill(token.begin(), token.end(), '\0');
  if (!written) return std::unexpected("cannot write the agent's token file: " + written.error().text());

  // If the id holds digest A and the new one is B, the record changes to B and reg keeps A for
  // undo_registration to put back. Without a record reg keeps none, and undoing erases the added
  // one.
  auto it = std::find_if(recs->begin(), recs->end(), [&](const Rec& r) { return r.id == registry_id; });
  if (it != recs->end()) {
    reg.previous_token_sha256 = it->token_sha256;
    it->token_sha256 = reg.token_sha256;
  } else {
    recs->push_back(Rec{std::string(registry_id), reg.token_sha256, now, false});
  }
  if (auto ok = write_registry(data_dir, *recs); !ok) {
    (void)put_back_token(data_dir, token_file_id, reg);
    return std::unexpected(ok.error());
  }
  return reg;
}

std::expected<void, std::string> undo_registration(const std::filesystem::path& data_dir, std::string_view registry_id,
                                                   std::string_view token_file_id, const Registration& reg) {
  auto lock = lock_registry(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto recs = read_registry(data_dir);
  if (!recs) return std::unexpected(recs.error());
  // Matching the digest as well as the id leaves alone a record that has since been given another
  // token.
  auto it = std::find_if(recs->begin(), recs->end(),
                         [&](const Rec& r) { return r.id == registry_id && r.token_sha256 == reg.token_sha256; });
  if (it != recs->end()) {
    if (reg.previous_token_sha256) {
      it->token_sha256 = *reg.previous_token_sha256;
    } else {
      recs->erase(it);
    }
    if (auto ok = write_registry(data_dir, *recs); !ok) return std::unexpected(ok.error());
  }
  return put_back_token(data_dir, token_file_id, reg);
}

std::expected<Unregistered, std::string> unregister_agent(const std::filesystem::path& data_dir,
                                                          std::string_view registry_id, std::string_view token_file_id,
                                                          std::string_view token_sha256,
                                                          const std::optional<std::string>& previous_token_sha256) {
  // The file's text is hashed for the comparison, so a newer token stays in place. A failed
  // removal returns before the registry is touched.
  if (const auto token = read_hook_token(data_dir, token_file_id); token && sha256_hex(*token) == token_sha256) {
    if (auto removed = remove_hook_token(data_dir, token_file_id); !removed) {
      return std::unexpected("cannot remove the agent's token file: " + removed.error().text());
    }
  }
  auto lock = lock_registry(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto recs = read_registry(data_dir);
  if (!recs) return std::unexpected(recs.error());
  auto it = std::find_if(recs->begin(), recs->end(),
                         [&](const Rec& r) { return r.id == registry_id && r.token_sha256 == token_sha256; });
  // Also the result when no record has this id; agents.json is not written.
  if (it == recs->end()) return Unregistered::Kept;
  Unregistered done = Unregistered::Removed;
  if (previous_token_sha256) {
    it->token_sha256 = *previous_token_sha256;
    done = Unregistered::Restored;
  } else {
    recs->erase(it);
  }
  if (auto ok = write_registry(data_dir, *recs); !ok) return std::unexpected(ok.error());
  return done;
}

}  // namespace korva
