#pragma once
// The record of one installation: a folder under `backups` in the data
// folder holding a copy of every settings file the tool changed and a
// `manifest.json` that says what it changed. The service's overview reads
// `kind`, `client` and `fail_open` from it; the hook bridge reads
// `fail_open`; uninstall reads everything to put the files back.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korva {

inline constexpr std::string_view kBackupsDir = "backups";
inline constexpr std::string_view kManifestFile = "manifest.json";

// One settings file the installation changed.
struct ManifestFile {
  std::string path;            // the settings path as the agent reads it
  std::string target;          // the file that holds its bytes (differs for a link)
  bool existed = false;        // false when the tool created the file
  std::string sha256;          // the original's SHA-256 (of no bytes when it did not exist)
  std::string written_sha256;  // what the tool wrote
  std::string backup;          // the copy's file name in the folder; empty when it did not exist
  mode_t mode = 0600;          // the original's permission bits
};

// One agent registration the installation made in agents.json.
struct ManifestAgent {
  std::string id;
  std::string token_sha256;
  // The digest registered under the same id before, put back on uninstall.
  std::optional<std::string> previous_token_sha256;
};

struct Manifest {
  std::string kind;    // "claude-code", "openclaw" or "mcp"
  std::string client;  // the agent or MCP client
  bool fail_open = false;
  std::int64_t created = 0;
  // Orders installations made within the same second: uninstall undoes
  // them newest first, and a wrong order would leave changes behind.
  std::uint64_t seq = 0;
  std::vector<ManifestFile> files;
  std::vector<ManifestAgent> agents;
  // Files found switching the agent's hooks off (Claude Code reads hook
  // settings from more files than the one the tool changes). While any is
  // listed the service counts the agent as not covered. Written only when
  // there are some.
  std::vector<std::string> hooks_off;
};

// Pretty JSON, members in a fixed order.
std::string manifest_text(const Manifest& manifest);

// The manifest of the text, or why it cannot be used. Every member the
// uninstall relies on must be there with its type.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// An installation folder and its manifest.
struct Installation {
  std::filesystem::path folder;
  Manifest manifest;
};

// Every installation under `backups`, oldest first (by `seq`, then time),
// skipping folders whose manifest cannot be read.
std::vector<Installation> read_installations(const std::filesystem::path& data_dir);

// The `seq` for a new installation: one more than any under `backups`.
std::uint64_t next_installation_seq(const std::filesystem::path& data_dir);

// True when any manifest under `backups` whose client is `client` says
// `fail_open` true; a manifest that is not JSON says nothing.
bool installation_fails_open(const std::filesystem::path& data_dir, std::string_view client);

// A new, empty installation folder under `backups` (mode 0700), named by the
// time and a random part so that two runs never share one.
std::expected<std::filesystem::path, std::string> create_installation_folder(const std::filesystem::path& data_dir,
                                                                             std::int64_t now);

// Writes a copy of the bytes into the folder, 0600, flushed to disk before
// it returns.
std::expected<void, std::string> save_backup_copy(const std::filesystem::path& folder, const std::string& name,
                                                  const std::string& bytes);

// Gives every installation of `kind` the list of files found switching its
// hooks off, rewriting only manifests whose list differs. The first failure
// is the answer; the others are still tried.
std::expected<void, std::string> record_hooks_off(const std::filesystem::path& data_dir, std::string_view kind,
                                                  const std::vector<std::string>& files);

// Writes manifest.json into the folder (atomically, 0600).
std::expected<void, std::string> write_manifest(const std::filesystem::path& folder, const Manifest& manifest);

}  // namespace korva
