// korva: the program agents and people run. Claude Code starts
// `korva hook pre|post|prompt` around every tool call and MCP clients start
// `korva mcp-guard ...` for each server, so this program runs those two
// itself and is linked with nothing else: no cryptography, database or
// Unicode library is loaded before the hook's answer. Every other command
// (init, recover, scan, protect-all, uninstall, asks, answer, proof, help)
// runs in korva-commands, which lies in the same folder as this program and
// is started in its place with the same arguments.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/korva/commands.hpp"

namespace {

// The folder of this program, from the kernel rather than argv[0] or PATH,
// so that the program started is the one installed beside it.
std::string own_folder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  const std::string_view self(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = self.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(self.substr(0, slash + 1));
}

int run_commands_program(char** argv) {
  const std::string folder = own_folder();
  if (folder.empty()) {
    std::fputs("korva: cannot tell the folder this program lies in\n", stderr);
    return 1;
  }
  const std::string program = folder + std::string(korva::kCommandsProgram);
  ::execv(program.c_str(), argv);
  const std::string line = "korva: cannot start " + program + ": " + std::strerror(errno) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (command == "hook" || command == "mcp-guard") {
    std::vector<std::string_view> rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    return command == "hook" ? korva::hook_command(rest) : korva::mcp_guard_command(rest);
  }
  return run_commands_program(argv);
}
