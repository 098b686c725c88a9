#pragma once
// The commands of the korva tool beyond init and recover, one source each.
// Each takes the words after the command's name and gives the exit code:
// 0 done, 1 failed, 2 bad command line (the hook bridge: 2 blocks the call).

#include <span>
#include <string_view>

namespace korva {

struct ScanResult;

// The scan's lines for a person (scan, and protect-all without --json).
void print_scan_lines(const ScanResult& result);

int scan_command(std::span<const std::string_view> args);
int protect_all_command(std::span<const std::string_view> args);
int uninstall_command(std::span<const std::string_view> args);
int hook_command(std::span<const std::string_view> args);
int asks_command(std::span<const std::string_view> args);
int answer_command(std::span<const std::string_view> args);

}  // namespace korva
