#pragma once
// The check of the settings files the service reads at start: each that is
// there but does not read, or is larger than its limit, is named with the
// reason, on standard error, in korvad.log and in /health, and left exactly
// as it was found. The subsystem that reads it then runs in its safe
// default, and never reads a file past its limit.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/store_check.hpp"

namespace korva {

// A settings file, the most it may hold, and whether its text reads.
struct SettingsFile {
  std::string_view name;
  std::size_t limit;
  bool (*reads)(std::string_view text);
};

// The files and their limits, stated once.
std::span<const SettingsFile> settings_files();

// The files of the data folder that do not read, in the table's order; a
// missing file is no fault. Reasons: "it cannot be read: <the system's
// words>", "it is not a plain file", "it is empty", "it is larger than N
// bytes", "it does not read as <what it holds>".
std::vector<StoreFault> check_settings_files(const std::filesystem::path& data_dir);

// True when the list names the file.
bool names_file(std::span<const StoreFault> faults, std::string_view file);

}  // namespace korva
