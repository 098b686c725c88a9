#pragma once
// One agent's installation as a whole: its settings file changed, the
// installation folder with the original's copy and manifest, and the agent's
// registration and token. Either every step holds or none is left behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/korva/manifest.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {

struct InstallPlan {
  SettingsTarget target;  // the agent's settings file as resolved
  std::string original;   // its bytes now (empty when it does not exist)
  std::string written;    // the bytes to write; empty when the file stays as it is
  Manifest manifest;      // kind, client, fail_open, created and seq set; files and agents filled here
  std::string registry_id;
  std::string token_id;
  bool register_agent = false;  // false when the agent is registered with its token already
};

// The settings file is replaced first (temporary file and rename); then the
// installation folder, the copy of the original and the manifest are
// written; then the agent is registered (token file, then agents.json) and
// the manifest completed with the registration. When any step fails the
// earlier ones are undone in reverse order (the original's bytes and mode
// back, the folder removed, the registration taken back) and the reason is
// given, ending in whether the settings file was left as it was.
std::expected<void, std::string> install_agent(const std::filesystem::path& data_dir, InstallPlan plan);

// The reason a settings file cannot be changed before anything is tried:
// a file without write permission for its owner was made read-only by the
// person, and replacing it would overrule that choice.
std::optional<std::string> read_only_reason(const SettingsTarget& target);

}  // namespace korva
