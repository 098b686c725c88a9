// korva scan [--json]: the agents on this computer and the real keys in
// their settings. It only reads settings files; the one thing it writes is
// what it found about Claude Code's hooks, into the manifests of the
// installations already made.

#include <array>
#include <cstdio>

#include "core/engine/engine.hpp"
#include "core/engine/overview.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/agent_discovery.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/service_state.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {

void print_scan_lines(const ScanResult& result) {
  if (result.found.empty()) print_line("No agent found on this computer.");
  for (const FoundAgent& a : result.found) {
    std::string line = a.name_en + " (" + a.id + "): " + a.config;
    if (a.servers > 0) line += ", " + std::to_string(a.servers) + (a.servers == 1 ? " MCP server" : " MCP servers");
    if (!a.needs_update.empty()) {
      line += ", not protected: " + a.needs_update + "; run `korva protect-all` to put it right";
    } else if (a.partly) {
      line += ", " + std::string(kPartlyCovered);
    } else {
      line += a.is_protected ? ", Korva is connected" : ", not protected";
    }
    print_line(line);
    for (const HooksOff& off : a.hooks_off) print_line("  not protected there: " + hooks_off_line(off));
  }
  for (const FoundKey& k : result.keys) {
    print_line("real key " + k.name + " (" + k.kind + ") in " + k.file + ", fingerprint " + k.fingerprint);
  }
}

int scan_command(std::span<const std::string_view> args) {
  constexpr std::array<std::string_view, 1> kFlags = {"--json"};
  std::array<bool, 1> seen{};
  if (!read_flags(args, kFlags, seen)) {
    std::fputs("usage: korva scan [--json] [--home DIR]\n", stderr);
    return 2;
  }
  const std::filesystem::path home = home_dir();
  if (home.empty()) return print_failure("cannot tell the home folder (HOME is not set)");
  const ScanResult result = scan_agents(home);
  // What the scan found about Claude Code's hooks is kept with its
  // installations, where the service reads it; a folder without any is
  // not touched.
  for (const FoundAgent& agent : result.found) {
    if (agent.kind != AgentKind::ClaudeCode) continue;
    std::vector<std::string> files;
    for (const HooksOff& off : agent.hooks_off) files.push_back(off.file);
    if (auto ok = record_hooks_off(data_dir(), "claude-code", files); !ok) print_failure(ok.error());
  }
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::absolute(data_dir(), ec);
  if (seen[0]) {
    Json out = scan_result_json(result);
    // What the rules in force do, in the words the set-up screens show.
    if (auto rules = checked_rules(data)) out.set("safe_start", safe_start_sentence(*rules));
    print_json(out);
  } else {
    print_scan_lines(result);
    // Agents already behind Korva are refused every action while no
    // service answers for this folder.
    const ServiceState service = query_service(data, std::chrono::milliseconds(2000));
    if (!service.answers) print_line(not_running_line(data, service) + ".");
  }
  return 0;
}

}  // namespace korva
