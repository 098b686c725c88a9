// korva protect-all [--json] [--dry-run]: puts Korva in front of every agent
// the scan finds that the tool can protect, and says for each what it did.

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/engine/engine.hpp"
#include "core/engine/overview.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/agent_discovery.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/protect_claude.hpp"
#include "tools/korva/protect_mcp.hpp"
#include "tools/korva/service_state.hpp"
#include "core/platform/environment.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {

namespace {

struct AgentResult {
  std::string id;
  std::string status;
  std::string detail;
};

std::string_view status_words(std::string_view status) {
  if (status == "protected") return "protected";
  if (status == "already") return "already protected";
  if (status == "needs-update") return "Korva's older hooks were updated";
  if (status == "would-protect") return "would be set up";
  if (status == "not-yet") return "not supported yet";
  return "could not be protected";
}

}  // namespace

int protect_all_command(std::span<const std::string_view> args) {
  constexpr std::array<std::string_view, 3> kFlags = {"--json", "--dry-run", "--allow-build-program"};
  std::array<bool, 3> seen{};
  if (!read_flags(args, kFlags, seen)) {
    std::fputs("usage: korva protect-all [--json] [--dry-run] [--allow-build-program] [--home DIR]\n", stderr);
    return 2;
  }
  const bool json = seen[0];
  const bool dry_run = seen[1];
  const bool any_program = seen[2] || env_flag_on(env_var_opt("KORVA_ALLOW_BUILD_PROGRAM"));
  const std::filesystem::path home = home_dir();
  if (home.empty()) return print_failure("cannot tell the home folder (HOME is not set)");
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::absolute(data_dir(), ec);
  if (ec) return print_failure("cannot tell the data folder: " + ec.message());
  // Hooks in front of a service without rules it can trust would turn every
  // action of the agent into a refusal, with no word said now.
  auto rules = checked_rules(data);
  if (!rules) {
    return print_failure("the data folder " + data.string() +
                         " holds no owner key and signed rules that check; run `korva start` (or `korva init`) first");
  }
  const std::filesystem::path exe = own_executable();
  // The hooks call this program by its path for as long as they stand; one
  // in a build or temporary folder goes away, and the agent's calls then
  // depend on how the agent treats a hook that cannot start.
  if (auto why = passing_program_reason(exe); why && !any_program) {
    return print_failure("the hooks would call " + exe.string() + ", but " + *why +
                         ". Install Korva (make install) and run the installed korva protect-all, or pass "
                         "--allow-build-program to use this one anyway");
  }
  const std::int64_t now = unix_now();

  const ScanResult before = scan_agents(home);
  std::vector<AgentResult> results;
  for (const FoundAgent& agent : before.found) {
    if (agent.kind == AgentKind::ClaudeCode) {
      const ProtectOutcome outcome = protect_claude_code(agent, data, exe, dry_run, now);
      results.push_back(AgentResult{agent.id, outcome.status, outcome.detail});
    } else if (agent.kind == AgentKind::McpClient) {
      const ProtectOutcome outcome = protect_mcp_client(agent, data, exe, dry_run, now);
      results.push_back(AgentResult{agent.id, outcome.status, outcome.detail});
    } else {
      results.push_back(AgentResult{agent.id, "not-yet", {}});
    }
  }
  // The files found switching Claude Code's hooks off go into its
  // installations' manifests, so the service counts it as not covered.
  std::string record_failure;
  for (const FoundAgent& agent : before.found) {
    if (dry_run || agent.kind != AgentKind::ClaudeCode) continue;
    std::vector<std::string> files;
    for (const HooksOff& off : agent.hooks_off) files.push_back(off.file);
    if (auto ok = record_hooks_off(data, "claude-code", files); !ok) record_failure = ok.error();
  }
  // What the agents look like now, after the changes.
  const ScanResult after = dry_run ? before : scan_agents(home);

  if (json) {
    Json out = scan_result_json(after);
    Json::Array list;
    for (const AgentResult& r : results) {
      Json::Object item{{"id", Json(r.id)}, {"status", Json(r.status)}};
      if (!r.detail.empty()) item.emplace_back("detail", Json(r.detail));
      list.push_back(Json(std::move(item)));
    }
    out.set("results", Json(std::move(list)));
    out.set("safe_start", safe_start_sentence(*rules));
    print_json(out);
  } else {
    print_scan_lines(after, query_service(data, std::chrono::milliseconds(2000)).answers);
    for (const AgentResult& r : results) {
      std::string line = r.id + ": " + std::string(status_words(r.status));
      if (!r.detail.empty()) line += " (" + r.detail + ")";
      print_line(line);
    }
    // Where the settings were before: the person may want to look, and
    // uninstall puts them back from there.
    if (!dry_run) {
      print_line("Copies of the settings as they were are kept in " + (data / kBackupsDir).string() +
                 "; korva uninstall puts them back.");
    }
    print_line(safe_start_sentence(*rules));
  }
  if (!record_failure.empty()) print_failure(record_failure);
  // Protected agents are refused every action while no service answers for
  // this folder; the person must hear that now, not from the agent.
  if (!dry_run) {
    const ServiceState service = query_service(data, std::chrono::milliseconds(2000));
    if (!service.answers) {
      const std::string line =
          not_running_line(data, service) + ". Until then every action of a protected agent is blocked.";
      // With --json, standard output holds the JSON alone.
      if (json) {
        std::fputs((line + "\n").c_str(), stderr);
      } else {
        print_line(line);
      }
    }
  }
  // Every agent was tried; one that failed makes the whole run a failure.
  const bool any_failed = !record_failure.empty() ||
      std::any_of(results.begin(), results.end(), [](const AgentResult& r) { return r.status == "failed"; });
  return any_failed ? 1 : 0;
}

}  // namespace korva
