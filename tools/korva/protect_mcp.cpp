#include "tools/korva/protect_mcp.hpp"

#include "core/foundation/codec.hpp"
#include "tools/korva/agent_registration.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/mcp_wrap.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {
namespace {

ProtectOutcome failed(std::string detail) { return ProtectOutcome{"failed", std::move(detail)}; }

constexpr std::string_view kHttpLeft = "its servers reached over HTTP are not behind Korva yet";

}  // namespace

ProtectOutcome protect_mcp_client(const FoundAgent& agent, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& korva_exe, bool dry_run, std::int64_t now) {
  const std::filesystem::path path = agent.config;
  if (korva_exe.empty() || !korva_exe.is_absolute()) return failed("the tool cannot tell its own path");
  if (!data_dir.is_absolute()) return failed("the data folder is not an absolute path");
  std::string_view member;
  for (const McpClientRow& row : mcp_client_rows()) {
    if (row.client == agent.client) member = row.member;
  }
  if (member.empty()) return ProtectOutcome{"not-yet", {}};

  auto target = resolve_settings_file(path);
  if (!target) return failed(path.string() + ": " + target.error());
  if (!target->exists) return ProtectOutcome{"not-yet", "it lists no MCP servers"};
  auto bytes = read_settings_bytes(*target);
  if (!bytes) return failed(path.string() + ": " + bytes.error());
  const std::string original = std::move(*bytes);
  auto settings = read_settings_json(original);
  if (!settings) return failed(path.string() + ": " + settings.error() + "; it was left untouched");
  const Json* servers = settings->find(member);
  if (servers && !servers->is_object()) {
    return failed(path.string() + ": its " + std::string(member) + " is not an object; it was left untouched");
  }
  if (!servers || servers->size() == 0) return ProtectOutcome{"not-yet", "it lists no MCP servers"};

  const McpGuardForm form{korva_exe.string(), data_dir.string(), agent.client};
  const McpServersState before = mcp_servers_state(servers, form);
  // The registry knows the client by its name; the service calls it
  // mcp:<client>, and its token file is named for that.
  const std::string registry_id = agent.client;
  const std::string token_id = "mcp:" + agent.client;
  const bool registered = agent_registered_with_token(data_dir, registry_id, token_id);
  const bool wrapped = before.current == before.stdio;
  if (wrapped && registered) {
    return before.other == 0 ? ProtectOutcome{"already", {}} : ProtectOutcome{"not-yet", std::string(kHttpLeft)};
  }

  Json changed = *settings;
  changed.set(member, with_mcp_guard(*servers, form));
  const McpServersState after = mcp_servers_state(changed.find(member), form);
  const bool complete = after.other == 0 && after.current == after.stdio;
  const std::string done = !complete ? "not-yet" : before.older > 0 ? "needs-update" : "protected";
  const std::string detail = complete ? std::string() : after.other > 0 ? std::string(kHttpLeft)
                                                                         : "some of its servers could not be wrapped";
  if (dry_run) return ProtectOutcome{done == "protected" ? "would-protect" : done, detail};

  std::string written;
  if (!wrapped) written = settings_text(changed, original.ends_with('\n'));

  // Everything that will change is recorded, and the original copied, before
  // the first change is made.
  auto folder = create_installation_folder(data_dir, now);
  if (!folder) return failed("cannot make a backup folder: " + folder.error());
  Manifest manifest;
  manifest.kind = "mcp";
  manifest.client = agent.client;
  manifest.fail_open = false;
  manifest.created = now;
  if (!written.empty()) {
    ManifestFile file;
    file.path = target->path.string();
    file.target = target->target.string();
    file.existed = true;
    file.sha256 = sha256_hex(original);
    file.written_sha256 = sha256_hex(written);
    file.mode = target->mode;
    file.backup = "original-1";
    if (auto saved = save_backup_copy(*folder, file.backup, original); !saved) {
      return failed("cannot back up " + path.string() + ": " + saved.error());
    }
    manifest.files.push_back(std::move(file));
  }
  if (auto ok = write_manifest(*folder, manifest); !ok) return failed("cannot write the backup's manifest: " + ok.error());

  if (!registered) {
    auto reg = register_agent(data_dir, registry_id, token_id, now);
    if (!reg) return failed(reg.error());
    manifest.agents.push_back(ManifestAgent{registry_id, reg->token_sha256, reg->previous_token_sha256});
    if (auto ok = write_manifest(*folder, manifest); !ok) {
      return failed("cannot write the backup's manifest: " + ok.error());
    }
  }

  if (!written.empty()) {
    auto replaced = replace_settings_bytes(target->target, written, target->mode);
    if (!replaced) {
      // The file was not changed: the manifest must not claim it was.
      manifest.files.clear();
      (void)write_manifest(*folder, manifest);
      return failed("cannot write " + path.string() + ": " + replaced.error() + "; it was left untouched");
    }
  }
  return ProtectOutcome{done, detail};
}

}  // namespace korva
