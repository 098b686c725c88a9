#pragma once
// Finding and starting korvad (in its keep-running mode) and running the
// korva tool. Our programs are looked for only in folders that belong to the
// installation or to the person, never through PATH or the working folder:
// a korva found there would run with the person's rights and owner token.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kKorvadNotFoundText = "korvad was not found";
inline constexpr std::string_view kKorvaNotFoundText =
    "korva was not found: install the Korva package, or put korva next to this app";
inline constexpr std::string_view kCommandNotAllowedText = "command not allowed";
inline constexpr std::string_view kKorvaFailedText = "korva failed";
inline constexpr std::string_view kKorvaTooSlowText = "korva did not finish in time";

// The first folder joined with the name that is a regular file once links
// are followed; a folder of that name is passed over.
std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name);

// Candidates in order: the folder of the running program; APPDIR/usr/bin and
// APPDIR/usr/local/bin when APPDIR is absolute; HOME/.local/bin when HOME is
// absolute. The environment values are the raw ones, absent when unset.
std::optional<std::filesystem::path> find_executable(std::string_view name, const std::filesystem::path& own_exe,
                                                     const std::optional<std::string>& appdir,
                                                     const std::optional<std::string>& home);

// find_executable with APPDIR and HOME read from the environment now.
std::optional<std::filesystem::path> find_executable(std::string_view name, const std::filesystem::path& own_exe);

// Starts `korvad supervise` found beside `own_exe` (or in the other
// candidates) in a session of its own, all streams on /dev/null, and returns
// at once; the service outlives the application.
std::expected<void, std::string> start_engine(const std::filesystem::path& own_exe);
// The same from the running program's own path.
std::expected<void, std::string> start_engine();

struct CliLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::size_t max_output_bytes = std::size_t{8} << 20;
};

// Runs `korva <which> --json` for "scan" or "protect-all" only, waits for it
// within the time-out and gives its standard output, broken UTF-8 replaced.
std::expected<std::string, std::string> korva_cli(std::string_view which, const std::filesystem::path& own_exe,
                                                  const CliLimits& limits = {});
std::expected<std::string, std::string> korva_cli(std::string_view which);

}  // namespace korva
