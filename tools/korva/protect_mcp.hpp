#pragma once
// Putting Korva in front of an MCP client: every stdio server in its
// settings file goes through the MCP guard, the agent mcp:<client> is
// registered with a token of its own, and everything is recorded in a new
// installation folder first.

#include <cstdint>
#include <filesystem>

#include "tools/korva/agent_discovery.hpp"
#include "tools/korva/protect_claude.hpp"

namespace korva {

// With `dry_run` nothing is written and the outcome says what would happen.
// Servers reached over HTTP are left as they are; while a client has any,
// its status is "not-yet" (its stdio servers are still wrapped).
ProtectOutcome protect_mcp_client(const FoundAgent& agent, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& korva_exe, bool dry_run, std::int64_t now);

}  // namespace korva
