#include "tools/korva/protect_mcp.hpp"

#include "tools/korva/agent_registration.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/installation.hpp"
#include "core/foundation/jsonc.hpp"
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
  bool jsonc = false;
  for (const McpClientRow& row : mcp_client_rows()) {
    if (row.client != agent.client) continue;
    member = row.member;
    jsonc = row.jsonc;
  }
  if (member.empty()) return ProtectOutcome{"not-yet", {}};

  auto target = resolve_settings_file(path);
  if (!target) return failed(path.string() + ": " + target.error());
  if (!target->exists) return ProtectOutcome{"not-yet", "it lists no MCP servers"};
  auto bytes = read_settings_bytes(*target);
  if (!bytes) return failed(path.string() + ": " + bytes.error());
  const std::string original = std::move(*bytes);
  auto settings = jsonc ? read_jsonc_settings(original) : read_settings_json(original);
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
  Json changed = *settings;
  std::vector<std::string> refused;
  changed.set(member, with_mcp_guard(*servers, form, &refused));
  const McpServersState after = mcp_servers_state(changed.find(member), form);
  const bool complete = after.other == 0 && after.current == after.stdio;
  // Each server left out is named with its reason, one after the other.
  std::string detail;
  if (!complete) {
    for (const std::string& line : refused) detail += (detail.empty() ? "" : "; ") + line;
    if (detail.empty()) detail = after.other > 0 ? std::string(kHttpLeft) : "some of its servers could not be wrapped";
  }
  // An agent is put behind Korva whole or not at all: with one server
  // Korva cannot stand in front of, the agent could act through it without
  // asking, and a wrapper, backup or registration would only make it look
  // covered. Its file is left exactly as it is.
  if (!complete) {
    if (before.current + before.older > 0) detail = std::string(kPartlyCovered) + ": " + detail;
    return ProtectOutcome{"not-yet", detail};
  }
  if (wrapped && registered) return ProtectOutcome{"already", {}};
  const std::string done = before.older > 0 ? "needs-update" : "protected";
  if (!wrapped) {
    if (auto why = read_only_reason(*target)) return failed(path.string() + ": " + *why);
  }
  if (dry_run) return ProtectOutcome{done == "protected" ? "would-protect" : done, detail};

  InstallPlan plan;
  if (!wrapped && jsonc) {
    // Comments and layout stay; only the servers that change are rewritten.
    auto spliced = jsonc_replace_members(original, member, *changed.find(member));
    if (!spliced) return failed(path.string() + ": " + spliced.error() + "; it was left untouched");
    plan.written = std::move(*spliced);
  } else if (!wrapped) {
    plan.written = settings_text(changed, original.ends_with('\n'));
  }
  plan.target = *target;
  plan.original = original;
  plan.manifest.kind = "mcp";
  plan.manifest.client = agent.client;
  plan.manifest.fail_open = false;
  plan.manifest.created = now;
  plan.manifest.seq = next_installation_seq(data_dir);
  plan.registry_id = registry_id;
  plan.token_id = token_id;
  plan.register_agent = !registered;
  if (auto installed = install_agent(data_dir, std::move(plan)); !installed) return failed(installed.error());
  return ProtectOutcome{done, detail};
}

}  // namespace korva
