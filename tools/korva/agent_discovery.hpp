#pragma once
// Finding the agents on this computer and the real keys in their settings,
// by reading settings files only. Nothing here writes anything.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/mcp_clients.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// How an agent can be put behind Korva.
enum class AgentKind {
  ClaudeCode,  // tool hooks in its settings file
  McpClient,   // only through its MCP servers (the MCP guard)
  OpenClaw,    // its own connector, not set up by this tool yet
};

// A settings file that keeps Claude Code from running Korva's hooks, and how.
struct HooksOff {
  std::string file;
  std::string reason;    // "disableAllHooks", "allowManagedHooksOnly" or why it cannot be read
  bool project = false;  // a project's file: it belongs to the repository, never edited
};

struct FoundAgent {
  std::string id;      // "claude-code", "openclaw", "mcp:<client>"
  std::string config;  // the settings file that names the entry
  std::uint64_t servers = 0;
  bool is_protected = false;
  // Korva's entries are there but would not stop the agent (see
  // claude_hooks_fault); protect-all puts them right. Empty otherwise.
  std::string needs_update;
  // An MCP client with some servers behind Korva's guard and some not.
  bool partly = false;
  std::string name_en;
  AgentKind kind = AgentKind::McpClient;
  std::string client;  // the MCP client's name ("cursor"); the agent id otherwise
  // The MCP server lists the agent reads, each with the file it is in.
  std::vector<std::filesystem::path> server_files;
  // Claude Code: the other files it takes hook settings from that switch
  // Korva's hooks off. While any does, the agent is not protected.
  std::vector<HooksOff> hooks_off;
};

// A real key found in a settings file: never its value.
struct FoundKey {
  std::string name;
  std::string kind;
  std::string file;
  std::string fingerprint;  // the first 8 hex digits of the value's SHA-256
};

struct ScanResult {
  std::vector<FoundAgent> found;
  std::vector<FoundKey> keys;
};

// How the tool names an MCP client with some servers behind Korva and some
// not, wherever it shows one (scan, protect-all; the set-up screens too).
inline constexpr std::string_view kPartlyCovered = "partly covered (some of its servers are behind Korva, not all)";

// Claude Code's files, relative to the home folder.
inline constexpr std::string_view kClaudeSettingsFile = ".claude/settings.json";
inline constexpr std::string_view kClaudeStateFile = ".claude.json";
inline constexpr std::string_view kClaudeLocalSettingsFile = ".claude/settings.local.json";
// The settings an administrator puts in force for every user of the computer.
inline constexpr std::string_view kClaudeManagedSettings = "/etc/claude-code/managed-settings.json";

// Looks under the home folder for the agents the tool knows. Claude Code's
// hook settings are read from every file it takes them from: the user's
// settings and local settings, the managed settings file when there is one
// (`managed_settings`), and each project folder's .claude/settings.json and
// .claude/settings.local.json for the projects its state file lists.
ScanResult scan_agents(const std::filesystem::path& home,
                       const std::filesystem::path& managed_settings = kClaudeManagedSettings);

// One line for a file that switches the hooks off, naming it and how.
std::string hooks_off_line(const HooksOff& off);

// The key itself in a value: an HTTP header's "Bearer " or "token " taken
// off, so the same key has the same fingerprint wherever it sits.
std::string_view key_text(std::string_view value);

// The kind of a real key when the value looks like one, for the member
// `name` that holds it; the empty text when it does not. Values that refer
// to something else (${VAR}, $VAR) and placeholders are never keys.
std::string key_kind(std::string_view name, std::string_view value);

// The number of MCP servers an object of servers lists.
std::uint64_t count_servers(const Json* servers);

// The JSON object the tool prints for `found` and `keys`, keys in byte
// order like the service's replies. An agent whose hooks some file switches
// off also carries `hooks_off`: {`file`, `reason`, `project`} for each; one
// whose entries need an update carries `needs_update` with the reason, and
// a client only partly behind Korva `partly_covered` true.
Json scan_result_json(const ScanResult& result);

}  // namespace korva
