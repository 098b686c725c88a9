#pragma once
// Whether the service of a data folder runs, as start, stop, status and the
// commands that put agents behind Korva need to know it: daemon.json names
// the process and its port, the process must still hold the folder's run
// lock, and the port must answer /health.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korva {

struct ServiceState {
  bool answers = false;        // /health answered with the service's own reply
  std::uint32_t pid = 0;       // daemon.json's process, 0 without a readable daemon.json
  std::uint16_t port = 0;      // daemon.json's port
  bool process_alive = false;  // that process still runs and is a korvad
  std::uint64_t uptime_s = 0;  // from /health
  bool rules_verified = false;
  std::string damaged;         // the damaged store /health names, as "file: fault"
  std::string why;             // why it does not answer, for a person
};

// Reads daemon.json and asks /health with the owner token, all within
// `within`.
ServiceState query_service(const std::filesystem::path& data_dir, std::chrono::milliseconds within);

// True when the process runs as this account and is named korvad (a pid
// that the system gave to another program since is not the service).
bool is_korvad_process(std::uint32_t pid);

// The service of the data folder: the korvad that holds its run lock.
std::optional<std::uint32_t> running_service(const std::filesystem::path& data_dir);

// The supervisor of the data folder: the korvad that holds its supervisor
// lock.
std::optional<std::uint32_t> running_supervisor(const std::filesystem::path& data_dir);

// The command that starts the service for this data folder, as a person
// types it: "korva start", with --home when the folder is not the default.
std::string start_command_for(const std::filesystem::path& data_dir);

// "No Korva service answers for the data folder X (why). Start it with: korva start".
std::string not_running_line(const std::filesystem::path& data_dir, const ServiceState& state);

}  // namespace korva
