#include "tools/korva/installation.hpp"

#include <sys/stat.h>

#include "core/foundation/codec.hpp"
#include "tools/korva/agent_registration.hpp"

namespace korva {
namespace {

constexpr std::string_view kUntouched = "; it was left untouched";

// Gives the settings file back its original bytes, or removes the file the
// tool created. A failure here is reported with the step that failed.
std::string put_back_settings(const InstallPlan& plan) {
  if (plan.written.empty()) return std::string(kUntouched);
  auto done = plan.target.exists ? replace_settings_bytes(plan.target.target, plan.original, plan.target.mode)
                                 : remove_settings_file(plan.target.target);
  // The file then holds the person's settings with Korva's entries added:
  // nothing of theirs is lost, and the message says what is left.
  if (!done) return "; Korva's change to it could not be taken back (" + done.error() + ")";
  return "; it was put back as it was";
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

std::optional<std::string> read_only_reason(const SettingsTarget& target) {
  if (target.exists && (target.mode & S_IWUSR) == 0) return "it is read-only; make it writable to protect it";
  return std::nullopt;
}

std::expected<void, std::string> install_agent(const std::filesystem::path& data_dir, InstallPlan plan) {
  const std::string shown = plan.target.path.string();
  const mode_t mode = plan.target.exists ? plan.target.mode : 0600;
  if (!plan.written.empty()) {
    if (auto replaced = replace_settings_bytes(plan.target.target, plan.written, mode); !replaced) {
      return std::unexpected("cannot write " + shown + ": " + replaced.error() + std::string(kUntouched));
    }
    ManifestFile file;
    file.path = shown;
    file.target = plan.target.target.string();
    file.existed = plan.target.exists;
    file.sha256 = sha256_hex(plan.original);
    file.written_sha256 = sha256_hex(plan.written);
    file.mode = mode;
    if (plan.target.exists) file.backup = "original-1";
    plan.manifest.files.push_back(std::move(file));
  }

  std::error_code ec;
  const bool had_backups = std::filesystem::exists(std::filesystem::symlink_status(data_dir / kBackupsDir, ec));
  auto folder = create_installation_folder(data_dir, plan.manifest.created);
  if (!folder) return std::unexpected("cannot make a backup folder: " + folder.error() + put_back_settings(plan));
  auto undo_folder = [&](const std::string& why) {
    remove_folder(*folder);
    // A backups folder made for this installation goes too, while empty.
    if (!had_backups) std::filesystem::remove(data_dir / kBackupsDir, ec);
    return std::unexpected(why + put_back_settings(plan));
  };
  if (!plan.written.empty() && plan.target.exists) {
    if (auto saved = save_backup_copy(*folder, plan.manifest.files[0].backup, plan.original); !saved) {
      return undo_folder("cannot back up " + shown + ": " + saved.error());
    }
  }
  if (auto ok = write_manifest(*folder, plan.manifest); !ok) {
    return undo_folder("cannot write the backup's manifest: " + ok.error());
  }
  if (!plan.register_agent) return {};

  auto reg = register_agent(data_dir, plan.registry_id, plan.token_id, plan.manifest.created);
  if (!reg) return undo_folder(reg.error());
  plan.manifest.agents.push_back(ManifestAgent{plan.registry_id, reg->token_sha256, reg->previous_token_sha256});
  if (auto ok = write_manifest(*folder, plan.manifest); !ok) {
    std::string why = "cannot write the backup's manifest: " + ok.error();
    if (auto undone = undo_registration(data_dir, plan.registry_id, plan.token_id, *reg); !undone) {
      why += "; taking back the registration failed too (" + undone.error() + ")";
    }
    return undo_folder(why);
  }
  return {};
}

}  // namespace korva
