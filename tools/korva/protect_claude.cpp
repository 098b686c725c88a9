#include "tools/korva/protect_claude.hpp"

#include "core/foundation/codec.hpp"
#include "tools/korva/agent_registration.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {
namespace {

ProtectOutcome failed(std::string detail) { return ProtectOutcome{"failed", std::move(detail)}; }

}  // namespace

std::filesystem::path own_executable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

ProtectOutcome protect_claude_code(const FoundAgent& agent, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& korva_exe, bool dry_run, std::int64_t now) {
  const std::filesystem::path path = agent.config;
  if (korva_exe.empty() || !korva_exe.is_absolute()) return failed("the tool cannot tell its own path");
  if (!data_dir.is_absolute()) return failed("the data folder is not an absolute path");

  auto target = resolve_settings_file(path);
  if (!target) return failed(path.string() + ": " + target.error());
  std::string original;
  Json settings = Json::object();
  if (target->exists) {
    auto bytes = read_settings_bytes(*target);
    if (!bytes) return failed(path.string() + ": " + bytes.error());
    original = std::move(*bytes);
    auto json = read_settings_json(original);
    if (!json) return failed(path.string() + ": " + json.error() + "; it was left untouched");
    settings = std::move(*json);
  }
  // Claude Code runs no hook at all while this is set: Korva's entries
  // would be there and protect nothing.
  if (const Json* off = settings.find("disableAllHooks"); off && off->is_bool() && off->as_bool()) {
    return failed(path.string() + ": its hooks are turned off (disableAllHooks); it was left untouched");
  }

  const ClaudeHookCommands commands = claude_hook_commands(korva_exe, data_dir);
  auto state = claude_hook_state(settings, commands);
  if (!state) return failed(path.string() + ": " + state.error() + "; it was left untouched");
  const bool registered = agent_registered_with_token(data_dir, "claude-code", "claude-code");
  if (*state == ClaudeHookState::Current && registered) return ProtectOutcome{"already", {}};
  const std::string done = *state == ClaudeHookState::Older ? "needs-update" : "protected";
  if (dry_run) return ProtectOutcome{*state == ClaudeHookState::Older ? "needs-update" : "would-protect", {}};

  std::string written;
  if (*state != ClaudeHookState::Current) {
    auto changed = with_claude_hooks(settings, commands);
    if (!changed) return failed(path.string() + ": " + changed.error() + "; it was left untouched");
    written = settings_text(*changed, !target->exists || original.ends_with('\n'));
  }

  // Everything that will change is recorded, and the original copied, before
  // the first change is made.
  auto folder = create_installation_folder(data_dir, now);
  if (!folder) return failed("cannot make a backup folder: " + folder.error());
  Manifest manifest;
  manifest.kind = "claude-code";
  manifest.client = "claude-code";
  manifest.fail_open = false;
  manifest.created = now;
  manifest.seq = next_installation_seq(data_dir);
  if (*state != ClaudeHookState::Current) {
    ManifestFile file;
    file.path = target->path.string();
    file.target = target->target.string();
    file.existed = target->exists;
    file.sha256 = sha256_hex(original);
    file.written_sha256 = sha256_hex(written);
    file.mode = target->exists ? target->mode : 0600;
    if (target->exists) {
      file.backup = "original-1";
      if (auto saved = save_backup_copy(*folder, file.backup, original); !saved) {
        return failed("cannot back up " + path.string() + ": " + saved.error());
      }
    }
    manifest.files.push_back(std::move(file));
  }
  if (auto ok = write_manifest(*folder, manifest); !ok)
    return failed("cannot write the backup's manifest: " + ok.error());

  if (!registered) {
    auto reg = register_agent(data_dir, "claude-code", "claude-code", now);
    if (!reg) return failed(reg.error());
    manifest.agents.push_back(ManifestAgent{"claude-code", reg->token_sha256, reg->previous_token_sha256});
    if (auto ok = write_manifest(*folder, manifest); !ok) {
      return failed("cannot write the backup's manifest: " + ok.error());
    }
  }

  if (!written.empty()) {
    auto replaced = replace_settings_bytes(target->target, written, target->exists ? target->mode : 0600);
    if (!replaced) {
      // The file was not changed: the manifest must not claim it was.
      manifest.files.clear();
      (void)write_manifest(*folder, manifest);
      return failed("cannot write " + path.string() + ": " + replaced.error() + "; it was left untouched");
    }
  }
  return ProtectOutcome{done, {}};
}

}  // namespace korva
