/*
 * Works out from a data folder's files, /proc and one HTTP request whether its service runs, and
 * words the answer for a person. query_service goes from daemon.json to the process, the owner
 * token and then /health, and returns at the first step that fails with the reason in `why`. It
 * and running_supervisor both pass the pid they read through is_korvad_process, because a pid on
 * disk can outlive its process.
 */
#include "tools/korva/service_state.hpp"

#include <signal.h>

#include <cerrno>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/service_client.hpp"

namespace korva {

bool is_korvad_process(std::uint32_t pid) {
  // kill() takes 0 and negative numbers as process groups, so both are kept from it: the bound,
  // 1073741823, leaves the cast to pid_t positive. A pid of 2147483000 ends here.
  if (pid == 0 || pid > 0x3fffffffu) return false;
  // Signal 0 delivers nothing and only tests that the pid exists. EPERM means it does, so the exe
  // link below decides.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  // A program replaced on disk while it runs reads "korvad (deleted)".
  const std::string name = exe.filename().string();
  return name == "korvad" || name == "korvad (deleted)";
}

std::optional<std::uint32_t> running_supervisor(const std::filesystem::path& data_dir) {
  const auto text = read_private_file(data_dir / "supervisor.pid");
  if (!text) return std::nullopt;
  const auto pid = read_decimal_digits(*text);
  // Checked before the cast, so a number too large for 32 bits cannot wrap into another process's
  // pid.
  if (!pid || *pid <= 0 || *pid > 0x3fffffff) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(*pid);
  if (!is_korvad_process(value)) return std::nullopt;
  return value;
}

ServiceState query_service(const std::filesystem::path& data_dir, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  ServiceState state;
  const auto info = read_daemon_info(data_dir);
  if (!info) {
    state.why = info.error().fault == DaemonFileFault::unreadable ? "no daemon.json" : "daemon.json is not the service's";
    return state;
  }
  // Filled in before the checks that may return early, so a caller can name the process even when
  // it does not answer.
  state.pid = info->pid;
  state.port = info->port;
  state.process_alive = is_korvad_process(info->pid);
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
  // From here a field that is missing or of another type keeps its default: without "rules" the
  // rules count as not verified.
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
  // equivalent() sees through links but fails for a folder that does not exist; comparing the
  // paths covers a default folder not made yet.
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
