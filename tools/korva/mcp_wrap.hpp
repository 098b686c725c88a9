#pragma once
// Korva's MCP guard in an MCP client's server list: each stdio server's
// command becomes `korva mcp-guard` with the original command and arguments
// after "--" (its environment and every other member kept), recognising
// that form (the current one or an older one), and taking it out again.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/mcp_clients.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The guard's words before the server's own command, as protect-all writes
// them now.
struct McpGuardForm {
  std::string korva_exe;  // the tool by absolute path
  std::string data_dir;   // the data folder by absolute path
  std::string client;     // as in the agent id "mcp:<client>"
};

// How the servers of one list stand.
struct McpServersState {
  std::size_t stdio = 0;    // servers started as a command
  std::size_t current = 0;  // of those, wrapped by the guard in the current form
  std::size_t older = 0;    // of those, wrapped in another form of Korva's
  std::size_t other = 0;    // servers reached over HTTP, or of no form the tool knows
};

// Sorts the servers of an object of servers (a missing or non-object value
// has none). A server is stdio when it has a non-empty string `command` and
// no `type` other than "stdio".
McpServersState mcp_servers_state(const Json* servers, const McpGuardForm& form);

// The object of servers with every stdio server behind the guard in the
// current form; a server in an older form is unwrapped first. Servers whose
// name the guard cannot take (empty, or holding control characters), whose
// command holds a blank but names no file (a line for a shell), and servers
// that are not stdio are left as they are. For each server left unwrapped a
// line naming it and the reason goes into `refused` when given, e.g.
// "server 'db': its command is a shell line, which the guard cannot wrap
// safely".
Json with_mcp_guard(const Json& servers, const McpGuardForm& form, std::vector<std::string>* refused = nullptr);

// The settings with every guard wrapper taken out of the members
// "mcpServers" and "servers": each wrapped server gets its original
// command and arguments back, everything else stays. `removed` counts the
// servers unwrapped.
Json without_mcp_guard(const Json& settings, std::size_t& removed);

}  // namespace korva
