#include "korvad/supervisor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/foundation/crash_record.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/run_lock.hpp"
#include "korvad/service_helpers.hpp"

extern char** environ;

namespace korva {
namespace {

// The exit code that tells the supervisor another copy holds the folder.
constexpr std::uint32_t kAlreadyRunningCode = 3;

std::string signal_text(const ChildSignaled& s) {
  std::string text = "signal: " + std::to_string(s.signal);
  if (const char* abbrev = ::sigabbrev_np(s.signal)) text += std::string(" (SIG") + abbrev + ")";
  if (s.core_dumped) text += " (core dumped)";
  return text;
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}


// Set by the stop signals; the child's pid, once it runs, so the handler
// can pass the signal on.
volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_child_pid = 0;

extern "C" void on_supervisor_stop(int signal) {
  g_stop_signal = signal;
  const pid_t child = static_cast<pid_t>(g_child_pid);
  if (child > 0) (void)::kill(child, signal);
}

void install_supervisor_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, nullptr);
  struct sigaction stop {};
  stop.sa_handler = on_supervisor_stop;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
}

// The supervisor as it runs for real: the child is this very program.
class ProcessWorld final : public SupervisorWorld {
 public:
  ProcessWorld(std::filesystem::path data_dir, std::string program)
      : data_dir_(std::move(data_dir)), program_(std::move(program)) {}

  ChildOutcome run_child() override {
    std::vector<char*> argv = {program_.data(), const_cast<char*>("run"), nullptr};
    pid_t pid = 0;
    // The child inherits the standard streams and the environment; every
    // other descriptor of ours is close-on-exec, the supervisor lock too.
    // The stop signals are blocked while it starts, so one that comes in
    // between is passed on once its pid is known; the child itself starts
    // with the signals as the system sets them, not the supervisor's.
    sigset_t stops;
    sigset_t before;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGTERM);
    ::sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGHUP);
    ::sigaddset(&defaults, SIGTERM);
    ::sigaddset(&defaults, SIGINT);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &before);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int err = ::posix_spawn(&pid, program_.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (err == 0) g_child_pid = pid;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (err != 0) return ChildNotStarted{"cannot start " + program_ + ": " + std::strerror(err)};
    if (g_stop_signal != 0) (void)::kill(pid, g_stop_signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return ChildNotStarted{std::string("cannot wait for the child: ") + std::strerror(errno)};
    }
    g_child_pid = 0;
    if (WIFSIGNALED(status)) return ChildSignaled{WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
    return ChildExited{static_cast<std::uint32_t>(WEXITSTATUS(status))};
  }

  // In short steps, so a stop signal during the pause ends it.
  void sleep_for(std::chrono::milliseconds pause) override {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (g_stop_signal == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
  }

  bool stop_requested() override { return g_stop_signal != 0; }

  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }

  void say(std::string_view line) override { say_line(data_dir_, line); }

 private:
  std::filesystem::path data_dir_;
  std::string program_;
};

std::optional<std::string> current_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

}  // namespace

std::string exit_status_text(const ChildOutcome& outcome) {
  if (const auto* exited = std::get_if<ChildExited>(&outcome)) return exit_code_text(exited->code);
  if (const auto* signaled = std::get_if<ChildSignaled>(&outcome)) return signal_text(*signaled);
  return std::get<ChildNotStarted>(outcome).error;
}

std::string restart_outcome_text(const ChildOutcome& outcome) {
  if (const auto* exited = std::get_if<ChildExited>(&outcome)) {
    return "Ok(ExitStatus(ExitStatus(" + std::to_string(exited->code) + ")))";
  }
  if (const auto* signaled = std::get_if<ChildSignaled>(&outcome)) {
    return "Ok(ExitStatus(" + signal_text(*signaled) + "))";
  }
  return "Err(" + std::get<ChildNotStarted>(outcome).error + ")";
}

std::string backoff_text(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000; fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(fraction));
    std::string decimals(digits);
    while (decimals.ends_with('0')) decimals.pop_back();
    text += "." + decimals;
  }
  return text + "s";
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       std::chrono::steady_clock::duration elapsed) {
  if (elapsed > kBackoffResetAfter) return kFirstBackoff;
  return std::min(current * 2, kMaxBackoff);
}

bool crash_record_is_fresh_panic(std::string_view record_text, std::int64_t now) {
  const auto kind = crash_field(record_text, "kind");
  const auto ts_text = crash_field(record_text, "ts");
  if (!kind || *kind != "panic" || !ts_text) return false;
  const auto ts = read_decimal_digits(*ts_text);
  if (!ts) return false;
  const std::int64_t age = now > *ts ? now - *ts : 0;
  return age < kFreshPanicSecs;
}

int supervise_children(const std::filesystem::path& data_dir, SupervisorWorld& world) {
  std::chrono::milliseconds backoff = kFirstBackoff;
  for (;;) {
    const auto started = world.monotonic_now();
    const ChildOutcome outcome = world.run_child();
    if (world.stop_requested()) {
      world.say("korvad: the supervisor was asked to stop; the service ended with " + exit_status_text(outcome));
      return 3;
    }
    if (const auto* exited = std::get_if<ChildExited>(&outcome); exited && exited->code == kAlreadyRunningCode) {
      world.say("korvad: another copy already runs; the supervisor stops");
      return 3;
    }
    if (!std::holds_alternative<ChildNotStarted>(outcome)) {
      // A child that failed through fatal() wrote a record naming the
      // place; that one is kept. Anything else gets a record of the exit.
      const auto record = read_private_file(crash_file_path(data_dir));
      if (!record || !crash_record_is_fresh_panic(*record, unix_now())) {
        write_crash_record(data_dir, "exit", "the daemon ended with " + exit_status_text(outcome));
      }
    }
    world.say("korvad exited (" + restart_outcome_text(outcome) + "); restarting in " + backoff_text(backoff));
    world.sleep_for(backoff);
    if (world.stop_requested()) {
      world.say("korvad: the supervisor was asked to stop");
      return 3;
    }
    backoff = next_backoff(backoff, world.monotonic_now() - started);
  }
}

int run_supervisor() {
  const std::filesystem::path dir = data_dir();
  auto lock = acquire_run_lock(dir, kSupervisorLockName);
  if (!lock) {
    say_line(dir, "korvad: " + lock.error());
    return 3;
  }
  install_supervisor_signals();
  (void)create_private_dir(dir);
  (void)write_file_atomic(dir / "supervisor.pid", std::to_string(::getpid()));
  const auto program = current_program();
  if (!program) fatal("current exe");
  ProcessWorld world(dir, *program);
  return supervise_children(dir, world);
}

}  // namespace korva
