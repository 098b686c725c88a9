#include "tools/korva/service_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/run_lock.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/service_client.hpp"

namespace korva {

// Only what /proc shows every account of a process is read: a service that
// made itself non-dumpable hides its program's path (exe) and its open
// files even from its own account, but not its name or its owner.
bool is_korvad_process(std::uint32_t pid) {
  if (pid == 0 || pid > 0x3fffffffu) return false;
  // Another account's process may not be signalled: it is not ours.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto comm = read_file_text(proc / "comm");
  if (!comm || (*comm != "korvad\n" && *comm != "korvad")) return false;
  const auto status = read_file_text(proc / "status");
  if (!status) return false;
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0;
  unsigned long effective = 0;
  if (std::sscanf(status->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return false;
  return real == ::getuid() && effective == ::geteuid();
}

std::optional<std::uint32_t> running_service(const std::filesystem::path& data_dir) {
  const auto holder = run_lock_holder(data_dir, kRunLockName);
  if (!holder || !is_korvad_process(*holder)) return std::nullopt;
  return holder;
}

std::optional<std::uint32_t> running_supervisor(const std::filesystem::path& data_dir) {
  const auto holder = run_lock_holder(data_dir, kSupervisorLockName);
  if (!holder || !is_korvad_process(*holder)) return std::nullopt;
  return holder;
}

ServiceState query_service(const std::filesystem::path& data_dir, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  ServiceState state;
  const auto info = read_daemon_info(data_dir);
  if (!info) {
    state.why = info.error().fault == DaemonFileFault::unreadable ? "no daemon.json" : "daemon.json is not the service's";
    return state;
  }
  state.pid = info->pid;
  state.port = info->port;
  // The service is the process that holds the data folder's run lock; a
  // pid the system has given to another program since is not it.
  state.process_alive = running_service(data_dir) == info->pid;
  if (!state.process_alive) {
    state.why = "daemon.json names process " + std::to_string(info->pid) + ", which has ended";
    return state;
  }
  auto token = read_owner_token(data_dir);
  if (!token) {
    state.why = token.error();
    return state;
  }
  auto reply = service_call(info->port, "GET", "/health", *token, std::nullopt, deadline);
  if (!reply) {
    state.why = reply.error();
    return state;
  }
  const auto body = parse_json(reply->body);
  if (reply->status != 200 || !body || !body->is_object()) {
    state.why = "the service answered /health with status " + std::to_string(reply->status);
    return state;
  }
  state.answers = true;
  if (const Json* up = body->find("uptime_s"); up && up->type() == Json::Type::Uint) state.uptime_s = up->as_uint();
  if (const Json* rules = body->find("rules"); rules && rules->is_string()) {
    state.rules_verified = rules->as_string() == "verified";
  }
  if (const Json* damaged = body->find("damaged"); damaged && damaged->is_object()) {
    const Json* file = damaged->find("file");
    const Json* fault = damaged->find("fault");
    if (file && file->is_string() && fault && fault->is_string()) {
      state.damaged = file->as_string() + ": " + fault->as_string();
    }
  }
  return state;
}

std::string start_command_for(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const std::filesystem::path fallback = default_data_dir();
  const bool is_default = std::filesystem::equivalent(data_dir, fallback, ec) || data_dir == fallback;
  if (is_default) return "korva start";
  return "korva start --home " + shell_quote(data_dir.string());
}

std::string not_running_line(const std::filesystem::path& data_dir, const ServiceState& state) {
  std::string line = "No Korva service answers for the data folder " + data_dir.string();
  if (!state.why.empty()) line += " (" + state.why + ")";
  return line + ". Start it with: " + start_command_for(data_dir);
}

}  // namespace korva
