#include "tools/korva/protect_claude.hpp"

#include <cstdlib>
#include <vector>

#include "tools/korva/agent_registration.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/installation.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {
namespace {

ProtectOutcome failed(std::string detail) { return ProtectOutcome{"failed", std::move(detail)}; }

}  // namespace

std::filesystem::path own_executable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // protect-all runs in the program korva hands its commands to; what the
  // agents' settings must name is korva beside it, the small program that
  // runs the hook and the guard itself.
  if (self.filename() == kCommandsProgram) return self.parent_path() / "korva";
  return self;
}

std::optional<std::string> passing_program_reason(const std::filesystem::path& program) {
  const std::filesystem::path path = program.lexically_normal();
  // The build folder is named first: a build tree that itself lies in a
  // temporary folder is still a build tree, and its own name says more.
  std::error_code ec;
  for (std::filesystem::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (std::filesystem::exists(folder / "CMakeCache.txt", ec)) {
      return "it lies in the build folder " + folder.string();
    }
    if (folder == folder.root_path()) break;
  }
  std::vector<std::filesystem::path> temporary = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    temporary.emplace_back(std::filesystem::path(tmpdir).lexically_normal());
  }
  for (const std::filesystem::path& root : temporary) {
    const auto rel = path.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return "it lies in the temporary folder " + root.string();
  }
  return std::nullopt;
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

  // The person's own other settings files (not a project's) that keep the
  // hooks from running are theirs to change; protecting the agent while
  // they stand would protect nothing.
  std::vector<std::string> off_files;
  std::string project_lines;
  for (const HooksOff& off : agent.hooks_off) {
    off_files.push_back(off.file);
    if (off.file == path.string()) continue;  // the file itself was judged above
    if (!off.project) return failed(hooks_off_line(off) + "; nothing was changed");
    project_lines += (project_lines.empty() ? "" : "; ") + hooks_off_line(off);
  }
  const std::string detail = project_lines.empty() ? std::string() : "but not in every project: " + project_lines;

  const ClaudeHookCommands commands = claude_hook_commands(korva_exe, data_dir);
  auto state = claude_hook_state(settings, commands);
  if (!state) return failed(path.string() + ": " + state.error() + "; it was left untouched");
  const bool registered = agent_registered_with_token(data_dir, "claude-code", "claude-code");
  if (*state == ClaudeHookState::Current && registered) return ProtectOutcome{"already", detail};
  if (*state != ClaudeHookState::Current) {
    if (auto why = read_only_reason(*target)) return failed(path.string() + ": " + *why);
  }
  const std::string done = *state == ClaudeHookState::Older ? "needs-update" : "protected";
  if (dry_run) return ProtectOutcome{*state == ClaudeHookState::Older ? "needs-update" : "would-protect", detail};

  InstallPlan plan;
  if (*state != ClaudeHookState::Current) {
    auto changed = with_claude_hooks(settings, commands);
    if (!changed) return failed(path.string() + ": " + changed.error() + "; it was left untouched");
    plan.written = settings_text(*changed, !target->exists || original.ends_with('\n'));
  }
  plan.target = *target;
  plan.original = std::move(original);
  plan.manifest.kind = "claude-code";
  plan.manifest.client = "claude-code";
  plan.manifest.fail_open = false;
  plan.manifest.created = now;
  plan.manifest.seq = next_installation_seq(data_dir);
  plan.manifest.hooks_off = std::move(off_files);
  plan.registry_id = "claude-code";
  plan.token_id = "claude-code";
  plan.register_agent = !registered;
  if (auto installed = install_agent(data_dir, std::move(plan)); !installed) return failed(installed.error());
  return ProtectOutcome{done, detail};
}

}  // namespace korva
