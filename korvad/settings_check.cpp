#include "korvad/settings_check.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/broker/services/key_vault.hpp"
#include "core/engine/effects.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/relay/phone_link_state.hpp"
#include "hub/hub_node.hpp"

namespace korva {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

bool relay_reads(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  // A pairing or a paired phone that does not read whole would show as
  // never paired: that is damage, not "no phone".
  const std::string_view state = json_str_ref(*value, "state");
  if (state == "pairing" || state == "paired") {
    return !std::holds_alternative<LinkUnpaired>(phone_link_state_from_text(text));
  }
  return true;
}

bool is_hex_of_32_bytes(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool team_reads(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  bool reads = true;
  for (const char* member : {"hub", "owner_pub", "space", "id", "name", "sign_seed", "dh_seed"}) {
    const Json* v = value->find(member);
    if (v == nullptr || !v->is_string()) reads = false;
  }
  // Without two seeds of 32 bytes the team hub cannot start.
  reads = reads && is_hex_of_32_bytes(value->find("sign_seed")->as_string()) &&
          is_hex_of_32_bytes(value->find("dh_seed")->as_string());
  // The parsed value holds the seeds' texts.
  for (auto& [key, member] : value->as_object()) {
    if (member.is_string()) OPENSSL_cleanse(member.as_string().data(), member.as_string().size());
  }
  return reads;
}

bool vault_reads(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  for (const auto& [name, stored] : value->as_object()) {
    if (!stored.is_string()) return false;
  }
  return true;
}

bool crypto_reads(std::string_view text) { return parse_crypto_policy(text).has_value(); }

bool roots_read(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return false;
  for (const Json& item : value->as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool effects_read(std::string_view text) { return effects_from_text(text).has_value(); }

// The limits are far above what a person's settings ever hold, and low
// enough that reading one costs no noticeable time at start.
const std::array<SettingsFile, 6> kFiles = {{
    {"relay.json", 1 * kMiB, relay_reads},
    {"team.json", 64 * kKiB, team_reads},
    {"vault.json", kMaxVaultBytes, vault_reads},
    {"crypto.json", 64 * kKiB, crypto_reads},
    {"roots.json", 1 * kMiB, roots_read},
    {"effects.json", kMaxEffectsBytes, effects_read},
}};

// The other files of the data folder the service, the tool or the desktop
// host read or write: only what is in the file's place is checked (a plain
// file within its limit, no link). Each subsystem reads its own file through
// the guarded read later and falls back as it does for a missing one; a
// file named here is never followed nor waited on. The databases have no
// limit of their own: they grow with the person's history.
constexpr std::array<std::string_view, 34> kShapeOnly = {
    "daemon.json",       "daemon.token",          "connector.token",         "supervisor.pid",
    "owner.key",         "owner.pub",             "rules.signed.json",       "rules.history.jsonl",
    "agents.json",       "learn.json",            "learn-proposals.json",    "grants.jsonl",
    "agent-files.jsonl", "effects.journal",       "pass-store.json",         "second_key.json",
    "second_key_state.json", "second-key-stopped.json", "killed.flag",       "copies.json",
    "retention.json",    "relay-unpair.json",     "team-roster-floor.json",  "device-name.txt",
    "broker-ca.pem",     "broker-ca.key",         "korvad-crash.txt",        "korvad.log",
    "log.db",            "asks.db",               "lineage.db",              "ledger.db",
    "losses.db",         "signatures.json",
};

bool is_database(std::string_view name) { return name.ends_with(".db"); }

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::optional<std::string> file_fault(const std::filesystem::path& path, const SettingsFile& file) {
  // No link is followed and nothing waits on a pipe put in the file's place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) return std::string("it is a symbolic link");
    return "it cannot be read: " + system_text(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "it cannot be read: " + system_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("it is not a plain file");
  if (st.st_size == 0 && file.reads != nullptr) return std::string("it is empty");
  if (static_cast<std::uint64_t>(st.st_size) > file.limit) {
    return "it is larger than " + std::to_string(file.limit) + " bytes";
  }
  if (file.reads == nullptr) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::read(fd.get(), text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "it cannot be read: " + system_text(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  const bool reads = file.reads(text);
  // Several of these files hold secrets (seeds, sealed keys, the phone's
  // keys): the copy read here does not outlive the check.
  OPENSSL_cleanse(text.data(), text.size());
  if (!reads) return "it does not read as " + std::string(file.name);
  return std::nullopt;
}

}  // namespace

std::span<const SettingsFile> settings_files() { return kFiles; }

std::vector<StoreFault> check_settings_files(const std::filesystem::path& data_dir) {
  std::vector<StoreFault> faults;
  for (const SettingsFile& file : kFiles) {
    if (auto fault = file_fault(data_dir / file.name, file)) faults.push_back(StoreFault{std::string(file.name), *fault});
  }
  for (const std::string_view name : kShapeOnly) {
    const SettingsFile file{name, is_database(name) ? static_cast<std::size_t>(-1) : private_file_limit(name), nullptr};
    if (auto fault = file_fault(data_dir / file.name, file)) faults.push_back(StoreFault{std::string(file.name), *fault});
  }
  // Named here in the start's own words; the guarded reads that meet the
  // same file later do not name it again.
  for (const StoreFault& fault : faults) note_file_damage(data_dir / fault.file, fault.fault, false);
  return faults;
}

bool names_file(std::span<const StoreFault> faults, std::string_view file) {
  for (const StoreFault& fault : faults) {
    if (fault.file == file) return true;
  }
  return false;
}

}  // namespace korva
