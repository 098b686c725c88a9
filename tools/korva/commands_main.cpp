// korva-commands: the korva tool's commands other than the hook bridge and
// the MCP guard. People run them as `korva ...`: the small korva program
// beside this one starts it with the same arguments (main.cpp). It also
// runs hook and mcp-guard when started by itself.
//
// Each command has its own source (commands.hpp). Every command but hook
// and mcp-guard (which carry --home in what protect-all writes) takes
// --home DIR anywhere among its words: the data folder for this run, handed
// on to the programs it starts as KORVA_HOME. Without it the data folder is
// KORVA_HOME when set, else the per-user default. Exit codes: 0 done (or
// nothing to do), 1 failed, 2 bad command line.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/build_version.hpp"
#include "tools/korva/commands.hpp"

namespace korva {
namespace {

constexpr std::string_view kUsage =
    "usage: korva COMMAND [--home DIR] ...\n"
    "       korva start                          start the service for the data folder and keep it running\n"
    "       korva status                         whether it runs, since when, on which port\n"
    "       korva stop                           stop it (agents' actions are blocked until it runs again)\n"
    "       korva init [--rules FILE]            prepare the data folder: owner key and signed rules\n"
    "       korva recover                        move a damaged log.db or asks.db aside (kept) and start it afresh\n"
    "       korva scan [--json]                  find agents and the real keys in their settings\n"
    "       korva protect-all [--json] [--dry-run] [--allow-build-program]\n"
    "                                            put Korva in front of the agents found\n"
    "       korva uninstall [--json]             put every changed settings file back\n"
    "       korva asks [--json]                  the open asks\n"
    "       korva answer ID yes|no [--always] [--json]\n"
    "       korva proof verify [--key FILE] FILE  check a saved day, week or month record offline\n"
    "       korva hook pre|post|prompt [--home DIR]  the bridge Claude Code's hooks run\n"
    "       korva mcp-guard [--home DIR] --client NAME --server NAME -- COMMAND [ARGS...]\n"
    "       korva --version\n"
    "The data folder is --home DIR, else KORVA_HOME, else the per-user one\n"
    "(~/.local/share/Halvion/Korva, or Halvion/Korva under XDG_DATA_HOME when that is set).\n";

// Takes --home DIR (or --home=DIR) out of the words and makes it this run's
// KORVA_HOME, as an absolute path; false when it is given twice or empty.
bool take_home(std::vector<std::string_view>& words) {
  std::optional<std::string> home;
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::optional<std::string_view> value;
    if (words[i] == "--home") {
      if (i + 1 >= words.size()) return false;
      value = words[++i];
    } else if (words[i].starts_with("--home=")) {
      value = words[i].substr(7);
    } else {
      rest.push_back(words[i]);
      continue;
    }
    if (home || value->empty()) return false;
    home = std::string(*value);
  }
  if (home) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*home, ec);
    if (ec) return false;
    ::setenv("KORVA_HOME", absolute.lexically_normal().c_str(), 1);
  }
  words = std::move(rest);
  return true;
}

}  // namespace
}  // namespace korva

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(korva::kUsage.data(), stdout);
    return 0;
  }
  if (command == "--version" || command == "version") {
    std::fputs(("korva " + std::string(korva::build_version()) + "\n").c_str(), stdout);
    return 0;
  }
  using Command = int (*)(std::span<const std::string_view>);
  constexpr std::pair<std::string_view, Command> kCommands[] = {
      {"start", korva::start_command},         {"stop", korva::stop_command},
      {"status", korva::status_command},       {"init", korva::init_command},
      {"recover", korva::recover_command},     {"scan", korva::scan_command},
      {"protect-all", korva::protect_all_command}, {"uninstall", korva::uninstall_command},
      {"hook", korva::hook_command},           {"asks", korva::asks_command},
      {"answer", korva::answer_command},       {"mcp-guard", korva::mcp_guard_command},
      {"proof", korva::proof_command},
  };
  for (const auto& [name, run] : kCommands) {
    if (command != name) continue;
    std::vector<std::string_view> rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    if (name != "hook" && name != "mcp-guard" && !korva::take_home(rest)) {
      std::fputs(("korva " + std::string(name) + ": --home takes one folder, once\n").c_str(), stderr);
      return 2;
    }
    return run(rest);
  }
  if (command.empty()) {
    std::fputs(korva::kUsage.data(), stderr);
    return 2;
  }
  std::fputs(("korva: unknown command: " + std::string(command) + " (korva --help lists the commands)\n").c_str(),
             stderr);
  return 2;
}
