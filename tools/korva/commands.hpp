#pragma once
// The commands of the korva tool beyond init and recover, one source each.
// Each takes the words after the command's name and gives the exit code:
// 0 done, 1 failed, 2 bad command line (the hook bridge: 2 blocks the call).

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace korva {

// The program beside korva that runs every command but hook and mcp-guard:
// korva itself stays small because agents start it for each tool call.
inline constexpr std::string_view kCommandsProgram = "korva-commands";


struct ScanResult;

// The scan's lines for a person (scan, and protect-all without --json).
void print_scan_lines(const ScanResult& result, bool service_answers);

// korva init [--rules FILE] and korva recover (init.cpp).
int init_command(std::span<const std::string_view> args);
int recover_command(std::span<const std::string_view> args);
// What init does, for start: the owner key and the first rules when the
// folder has none; gives init's exit code.
int prepare_data_folder(const std::optional<std::filesystem::path>& rules_file);

// korva start | stop | status: the service of the data folder.
int start_command(std::span<const std::string_view> args);
int stop_command(std::span<const std::string_view> args);
int status_command(std::span<const std::string_view> args);

int scan_command(std::span<const std::string_view> args);
int protect_all_command(std::span<const std::string_view> args);
int uninstall_command(std::span<const std::string_view> args);
int hook_command(std::span<const std::string_view> args);
int asks_command(std::span<const std::string_view> args);
int answer_command(std::span<const std::string_view> args);
// korva proof verify [--key FILE] FILE: checks a saved proof record offline.
int proof_command(std::span<const std::string_view> args);

// korva mcp-guard [--home DIR] --client NAME --server NAME -- COMMAND ARGS...:
// runs the server as a child (no shell, the arguments as given), relays the stdio
// transport's lines both ways, and lets a tools/call reach the server only
// when the service allows it for the agent mcp:<client>. Gives the server's
// exit status (128 + the signal's number when a signal ended it), 2 for a
// bad command line and 127 when the server cannot be started. --home names
// the data folder (protect-all writes it), else KORVA_HOME or the default.
int mcp_guard_command(std::span<const std::string_view> args);

}  // namespace korva
