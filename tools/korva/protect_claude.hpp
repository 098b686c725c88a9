#pragma once
// Putting Korva in front of Claude Code: its hooks in the person's settings
// file, the agent registered with the service, and everything recorded in a
// new installation folder first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/korva/agent_discovery.hpp"

namespace korva {

struct ProtectOutcome {
  std::string status;  // "protected", "already", "needs-update", "failed", "would-protect"
  std::string detail;  // why, for "failed"; empty otherwise
};

// With `dry_run` nothing is written and the outcome says what would happen.
ProtectOutcome protect_claude_code(const FoundAgent& agent, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& korva_exe, bool dry_run, std::int64_t now);

// The absolute path of the korva program that is running (or that started
// korva-commands, which lies beside it), so the hooks never depend on PATH
// or the agent's current folder.
std::filesystem::path own_executable();

// Why hooks must not call this program: it lies in a temporary folder (the
// system's, or TMPDIR) or inside a build folder (a folder above it holds
// CMakeCache.txt), where it will not stay; a hook whose program is gone
// cannot run. None for a program installed to stay.
std::optional<std::string> passing_program_reason(const std::filesystem::path& program);

}  // namespace korva
