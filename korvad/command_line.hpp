#pragma once
// The entry point of `korvad`: its command line, usage and version texts and
// exit codes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kUsageText =
    "usage: korvad [run|supervise]\n"
    "  run        run the Korva daemon in the foreground\n"
    "  supervise  run it and keep it running (what `korva start` does)\n";

enum class Command { Help, Run, Supervise, Version, Unknown };

// What the arguments after the program's name ask for: a request for help
// anywhere wins; otherwise the first argument decides (none means "run").
Command parse_command(std::span<const std::string> args);

// Runs `korvad` with the arguments after the program's name and gives the
// process exit code. Before running or supervising, a data folder that
// holds other files and none of Korva's is refused on standard error (1 for
// run, 3 for supervise), and nothing is written into it.
std::uint8_t service_main(std::span<const std::string> args);

}  // namespace korva
