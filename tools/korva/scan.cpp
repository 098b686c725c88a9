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

namespace {

// Why an agent the scan found is not protected, from what was read.
std::string not_protected_words(const FoundAgent& a) {
  switch (a.kind) {
    case AgentKind::ClaudeCode:
      if (!a.hooks_off.empty()) return "not protected: other settings switch Korva's hooks off (below)";
      return "not protected: Korva's hooks are not in its settings; run `korva protect-all`";
    case AgentKind::OpenClaw:
      return "not protected as far as this scan can tell: it does not read whether Korva's plugin is in OpenClaw";
    case AgentKind::McpClient:
      break;
  }
  if (a.servers == 0) {
    return "not protected: it has no MCP servers, and they are the only part of it Korva can guard";
  }
  return "not protected: none of its MCP servers go through Korva's guard; run `korva protect-all`";
}

}  // namespace

void print_scan_lines(const ScanResult& result, bool service_answers) {
  if (result.found.empty()) print_line("No agent found on this computer.");
  for (const FoundAgent& a : result.found) {
    std::string line = a.name_en + " (" + a.id + "): " + a.config;
    if (a.servers > 0) line += ", " + std::to_string(a.servers) + (a.servers == 1 ? " MCP server" : " MCP servers");
    if (!a.needs_update.empty()) {
      line += ", not protected: " + a.needs_update + "; run `korva protect-all` to put it right";
    } else if (a.partly) {
      line += ", " + std::string(kPartlyCovered);
    } else if (!a.is_protected) {
      line += ", " + not_protected_words(a);
    } else if (service_answers) {
      line += ", Korva is connected";
    } else {
      // Set up, but nothing decides: every action it asks for is refused.
      line += ", set up for Korva, but no Korva service answers, so its actions are refused";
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
    // Agents already behind Korva are refused every action while no
    // service answers for this folder.
    const ServiceState service = query_service(data, std::chrono::milliseconds(2000));
    print_scan_lines(result, service.answers);
    if (service.answers) {
      print_line("Korva's service answers for the data folder " + data.string() + ".");
    } else {
      print_line(not_running_line(data, service) + ".");
    }
  }
  return 0;
}

}  // namespace korva
