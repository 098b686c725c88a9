// korva start | stop | status: the service of the data folder, for a person.
//
// start prepares the folder as init does, starts `korvad supervise` beside
// this program (it keeps the service running and restarts it after a
// crash) and returns once the service answers, saying the folder and the
// port. stop ends the supervisor and the service and removes daemon.json.
// status says whether the service runs, since when, on which port and
// whether its rules check out (exit 0 running, 3 not running, 1 running but
// not answering).

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/foundation/files.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/detached_process.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/protect_claude.hpp"
#include "tools/korva/service_client.hpp"
#include "tools/korva/service_state.hpp"
#include "tools/korva/status_controls.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

// How long start waits for the service to answer: opening the engine checks
// the whole ledger, which takes a while for a large one.
constexpr std::chrono::seconds kStartWait{60};
constexpr std::chrono::seconds kStopWait{15};
constexpr std::chrono::milliseconds kPollEvery{100};
constexpr std::chrono::milliseconds kHealthWithin{2000};

std::expected<std::filesystem::path, std::string> chosen_data_dir() {
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::absolute(data_dir(), ec);
  if (ec || data.empty()) return std::unexpected("cannot tell the data folder");
  return data.lexically_normal();
}

std::string since_text(std::uint64_t uptime_s) {
  const std::time_t started = std::time(nullptr) - static_cast<std::time_t>(uptime_s);
  std::tm local{};
  ::localtime_r(&started, &local);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return "an unknown time";
  return text;
}

// The last line korvad.log holds, for a start that failed.
std::string last_log_line(const std::filesystem::path& data) {
  // Read as every file of the folder: a pipe or a link put there neither
  // holds the tool nor is followed.
  const auto text = read_private_file(data / "korvad.log");
  if (!text) return {};
  std::string_view rest = *text;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (!line.empty()) last = line;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::string(last);
}

// The pids whose parent is `parent`, from /proc.
std::vector<std::uint32_t> children_of(std::uint32_t parent) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long long ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %llu", &state, &ppid) != 2) continue;
    if (ppid == parent) out.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return out;
}

bool wait_until_gone(std::uint32_t pid, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (is_korvad_process(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

// Removes daemon.json when it names a process that no longer runs, so no
// program takes it for a running service.
void remove_stale_daemon_json(const std::filesystem::path& data) {
  const auto info = read_daemon_info(data);
  if (info && running_service(data) == info->pid) return;
  std::error_code ec;
  if (info || std::filesystem::exists(data / "daemon.json", ec)) std::filesystem::remove(data / "daemon.json", ec);
}

void print_running(const std::filesystem::path& data, const ServiceState& state) {
  print_line("Korva is running for the data folder " + data.string());
  print_line("  listening on 127.0.0.1:" + std::to_string(state.port) + " (process " + std::to_string(state.pid) +
             "), since " + since_text(state.uptime_s));
  if (!state.damaged.empty()) {
    print_line("  every action is denied: " + state.damaged + " is damaged (see korva recover)");
  } else if (!state.rules_verified) {
    print_line("  every action is denied: the rules do not check out (run korva init, then korva stop and korva start)");
  } else {
    print_line("  rules: verified");
  }
  if (!running_supervisor(data)) {
    print_line("  without its supervisor: it is not restarted if it ends (korva stop, then korva start)");
  }
  if (const auto token = read_owner_token(data)) print_status_controls(state.port, *token);
}

bool no_arguments(std::span<const std::string_view> args, std::string_view usage) {
  if (args.empty()) return true;
  std::fputs(("usage: " + std::string(usage) + "\n").c_str(), stderr);
  return false;
}

}  // namespace

int start_command(std::span<const std::string_view> args) {
  if (!no_arguments(args, "korva start [--home DIR]")) return 2;
  auto data = chosen_data_dir();
  if (!data) return print_failure(data.error());
  if (auto foreign = foreign_data_dir_reason(*data)) return print_failure(*foreign);
  // This folder, exactly, for the preparation below and the service it
  // starts, whatever the environment said before.
  ::setenv("KORVA_HOME", data->c_str(), 1);

  const ServiceState before = query_service(*data, kHealthWithin);
  if (before.answers) {
    print_line("Korva is already running for the data folder " + data->string() + " on 127.0.0.1:" +
               std::to_string(before.port) + " (process " + std::to_string(before.pid) + ")");
    return 0;
  }
  if (before.process_alive) {
    return print_failure("korvad (process " + std::to_string(before.pid) + ") runs for " + data->string() +
                         " but does not answer: " + before.why + ". Stop it with: korva stop");
  }

  // The owner key and the first rules, as `korva init` makes them; a folder
  // already prepared is left as it is.
  if (const int prepared = prepare_data_folder(std::nullopt); prepared != 0) return prepared;

  if (!running_supervisor(*data)) {
    const std::filesystem::path korvad = own_executable().parent_path() / "korvad";
    std::error_code ec;
    if (own_executable().empty() || !std::filesystem::is_regular_file(korvad, ec)) {
      return print_failure("cannot find korvad beside this program (" + korvad.string() + ")");
    }
    const std::string supervise = "supervise";
    if (auto started = start_detached(korvad, std::span<const std::string>(&supervise, 1)); !started) {
      return print_failure("cannot start " + korvad.string() + ": " + started.error().message());
    }
  }

  const auto begun = std::chrono::steady_clock::now();
  const auto deadline = begun + kStartWait;
  // A supervisor just started may not have written supervisor.pid yet.
  const auto grace = begun + std::chrono::seconds(3);
  for (;;) {
    const ServiceState now = query_service(*data, kHealthWithin);
    if (now.answers) {
      print_running(*data, now);
      print_line("Stop it with: korva stop");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A supervisor that ended (another copy holds the folder, or it could
    // not start) will not bring the service up.
    if (std::chrono::steady_clock::now() >= grace && !running_supervisor(*data) && !now.process_alive) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  const std::string log = last_log_line(*data);
  return print_failure("the service did not start for " + data->string() +
                       (log.empty() ? std::string() : "; korvad.log ends with: " + log));
}

int stop_command(std::span<const std::string_view> args) {
  if (!no_arguments(args, "korva stop [--home DIR]")) return 2;
  auto data = chosen_data_dir();
  if (!data) return print_failure(data.error());

  std::vector<std::uint32_t> services;
  const auto supervisor = running_supervisor(*data);
  if (supervisor) {
    // Held still, the supervisor cannot start another service while its
    // current one is stopped; then it ends too.
    ::kill(static_cast<pid_t>(*supervisor), SIGSTOP);
    for (std::uint32_t child : children_of(*supervisor)) {
      if (is_korvad_process(child)) services.push_back(child);
    }
  }
  // The service holds the folder's run lock whether or not daemon.json
  // still names it.
  if (const auto service = running_service(*data)) {
    if (std::find(services.begin(), services.end(), *service) == services.end()) services.push_back(*service);
  }
  if (!supervisor && services.empty()) {
    remove_stale_daemon_json(*data);
    print_line("Korva is not running for the data folder " + data->string());
    return 0;
  }
  if (supervisor) {
    ::kill(static_cast<pid_t>(*supervisor), SIGTERM);
    ::kill(static_cast<pid_t>(*supervisor), SIGCONT);
  }
  for (std::uint32_t pid : services) ::kill(static_cast<pid_t>(pid), SIGTERM);

  bool all_gone = true;
  std::vector<std::uint32_t> all = services;
  if (supervisor) all.push_back(*supervisor);
  for (std::uint32_t pid : all) {
    if (wait_until_gone(pid, kStopWait)) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    all_gone = wait_until_gone(pid, kStopWait) && all_gone;
  }
  remove_stale_daemon_json(*data);
  if (!all_gone) return print_failure("the service for " + data->string() + " could not be stopped");
  print_line("Korva stopped for the data folder " + data->string() +
             ". Agents' actions are blocked until it runs again (korva start)");
  return 0;
}

int status_command(std::span<const std::string_view> args) {
  if (!no_arguments(args, "korva status [--home DIR]")) return 2;
  auto data = chosen_data_dir();
  if (!data) return print_failure(data.error());
  const ServiceState state = query_service(*data, kHealthWithin);
  if (state.answers) {
    print_running(*data, state);
    return 0;
  }
  if (state.process_alive) {
    print_line("korvad (process " + std::to_string(state.pid) + ") runs for the data folder " + data->string() +
               " but does not answer: " + state.why);
    return 1;
  }
  if (running_supervisor(*data)) {
    print_line("Korva is starting for the data folder " + data->string() + " (its supervisor runs)");
    return 1;
  }
  print_line("Korva is not running for the data folder " + data->string() +
             (state.why.empty() || state.why == "no daemon.json" ? std::string() : " (" + state.why + ")"));
  print_line("Start it with: " + start_command_for(*data));
  return 3;
}

}  // namespace korva
