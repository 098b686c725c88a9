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
// A client with a server the guard cannot stand in front of (one reached
// over HTTP, a shell line) is "not-yet" and left exactly as it is: no
// wrapper, backup, token or registration. One already partly behind the
// guard says so in its detail.
ProtectOutcome protect_mcp_client(const FoundAgent& agent, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& korva_exe, bool dry_run, std::int64_t now);

}  // namespace korva
