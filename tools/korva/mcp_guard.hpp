#pragma once
// korva mcp-guard --client NAME --server NAME -- COMMAND ARGS...
//
// Stands between an MCP client and one stdio server it starts: runs the
// server as a child (no shell, the arguments as given), relays the
// transport's lines both ways, and lets a tools/call reach the server only
// when the service allows it for the agent mcp:<client>. Denied, asked and
// pending calls, and every failure to get a decision, come back to the
// client as a failed tool result; the server never sees them.

#include <span>

namespace korva {

// `args` are the words after "mcp-guard". Gives the server's exit status
// (128 + the signal's number when a signal ended it), 2 for a bad command
// line and 127 when the server cannot be started.
int mcp_guard_main(std::span<char* const> args);

}  // namespace korva
