#pragma once
// Starting a program that the service does not wait for and that shares
// nothing with it: a session of its own, standard streams on /dev/null, and
// no descriptor of the service.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace korva {

// Starts `program` with the given arguments (after the program's own name,
// which is its path) from an argument vector, never through a shell, and
// returns once the program has been executed or has failed to be. The
// program runs in a new session, is not a child of the service (nobody has
// to reap it), and inherits only the three standard streams, all on
// /dev/null, with default signal handling. The error is the reason the
// program could not be executed (the errno of the failing step).
std::expected<void, std::error_code> start_detached(const std::filesystem::path& program,
                                                     std::span<const std::string> args);

}  // namespace korva
