#include "korvad/command_line.hpp"

#include <cstdio>

#include "core/platform/data_dir.hpp"
#include "korvad/service_context.hpp"
#include "korvad/startup.hpp"
#include "korvad/supervisor.hpp"

namespace korva {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Command parse_command(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "help") return Command::Help;
  }
  if (args.empty() || args[0] == "run") return Command::Run;
  if (args[0] == "supervise") return Command::Supervise;
  if (args[0] == "--version") return Command::Version;
  return Command::Unknown;
}

std::uint8_t service_main(std::span<const std::string> args) {
  const Command command = parse_command(args);
  if (command == Command::Run || command == Command::Supervise) {
    // Nothing is written into a folder of someone else's files, not even
    // korvad.log: the refusal goes to standard error only. The supervisor
    // ends with 3 as it does when it cannot take its lock, so nothing
    // starts it again and again.
    if (auto foreign = foreign_data_dir_reason(data_dir())) {
      write_to(stderr, "korvad: " + *foreign + "\n");
      return command == Command::Run ? 1 : 3;
    }
  }
  switch (command) {
    case Command::Help:
      write_to(stdout, kUsageText);
      return 0;
    case Command::Run:
      return static_cast<std::uint8_t>(run_service());
    case Command::Supervise:
      return static_cast<std::uint8_t>(run_supervisor());
    case Command::Version:
      write_to(stdout, "korvad " + std::string(build_version()) + "\n");
      return 0;
    case Command::Unknown:
      write_to(stderr, "unknown command: " + args[0] + "\nusage: korvad [run|supervise]\n");
      return 2;
  }
  return 2;
}

}  // namespace korva
