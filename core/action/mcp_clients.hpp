#pragma once
// The MCP clients Korva knows on this computer: where each keeps its list of
// servers under the home folder, how a server in that list looks once
// Korva's guard wraps it, and whether a client's list is behind the guard
// whole, in part or not at all. The korva tool reads these when it scans and
// protects; the service reads them to say how far each agent is covered.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

// An MCP client the tool knows: where its server list lives under the home
// folder and the member that holds the servers.
struct McpClientRow {
  std::string_view client;  // as in "mcp:<client>"
  std::string_view file;    // relative to the home folder
  std::string_view member;  // the object of servers
  bool jsonc = false;       // the client documents the file as JSON with comments
};

// The MCP clients whose server lists the tool reads.
std::span<const McpClientRow> mcp_client_rows();

// The word after the tool's program in a wrapped server's arguments.
inline constexpr std::string_view kMcpGuardWord = "mcp-guard";

// A server is stdio when it has a non-empty string `command` and no `type`
// other than "stdio".
bool mcp_server_is_stdio(const Json& server);

// The server's `args` as texts: none when there are none; nullopt when the
// member is not a list of texts.
std::optional<std::vector<std::string>> mcp_server_args(const Json& server);

// The original command and arguments of a server Korva's guard wraps: its
// program is a file named "korva", its first argument "mcp-guard", and the
// server's own words follow the first "--". None for any other server.
struct McpUnwrapped {
  std::vector<std::string> guard_words;  // the arguments up to "--"
  std::string command;
  std::vector<std::string> args;
};
std::optional<McpUnwrapped> mcp_guard_unwrap(const Json& server);

// True when the list has servers and each is a stdio server behind the
// guard in any form: Korva sees every tool call the client makes.
bool mcp_servers_guarded(const Json* servers);

// True when some of the list's servers are behind the guard and some are
// not: the client can act through the others without Korva.
bool mcp_servers_partly_guarded(const Json* servers);

// Whether the MCP client `client` (as in "mcp:<client>") of the person
// whose home folder is `home` has some of its servers behind the guard and
// some not, as its server list reads now. False for a client the tool does
// not know, a list that is missing, and one that cannot be read with
// certainty.
bool mcp_client_partly_covered(const std::filesystem::path& home, std::string_view client);

}  // namespace korva
