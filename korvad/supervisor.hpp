#pragma once
// The supervisor: `korvad supervise` keeps one `korvad run` child going for
// its data folder, restarting it after a growing pause, and stops only when
// the child reports that another copy already serves the folder.
//
// Texts for the way a child ended, as they appear in the crash record
// ("the daemon ended with " + X) and in the restart line
// ("korvad exited (" + R + "); restarting in " + D):
//
//   child exited with code N    X = "exit code: N"
//                               R = "Ok(ExitStatus(ExitStatus(N)))"
//   child killed by signal S    X = "signal: S (SIGNAME)"
//                               R = "Ok(ExitStatus(signal: S (SIGNAME)))"
//                               (" (core dumped)" follows SIGNAME when the
//                               system wrote a core file)
//   child could not be started  no crash record
//                               R = "Err(cannot start <program>: <error>)"
//
// A code with its top bit set is written "0x" + lower-case hex; Linux exit
// codes never have it, the form is kept for codes handed over from
// elsewhere.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace korva {

inline constexpr std::chrono::milliseconds kFirstBackoff{200};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};
// A child that ran (with its restart pause) longer than this resets the
// back-off to its first value.
inline constexpr std::chrono::seconds kBackoffResetAfter{10};
// A "panic" record younger than this describes the exit just seen.
inline constexpr std::int64_t kFreshPanicSecs = 5;

// How one child run ended.
struct ChildExited {
  std::uint32_t code = 0;
};
struct ChildSignaled {
  int signal = 0;
  bool core_dumped = false;
};
struct ChildNotStarted {
  std::string error;  // names the program and the system's error
};
using ChildOutcome = std::variant<ChildExited, ChildSignaled, ChildNotStarted>;

// "exit code: 1", "exit code: 0xc0000005", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ChildOutcome& outcome);

// R of the restart line (see above).
std::string restart_outcome_text(const ChildOutcome& outcome);

// A pause in its short form: "200ms", "800ms", "1.6s", "3.2s", "5s".
std::string backoff_text(std::chrono::milliseconds pause);

// The pause after `current` when `elapsed` has passed since the child was
// started (its run, the record, the log line and the pause together).
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       std::chrono::steady_clock::duration elapsed);

// True when the crash record's text holds a "panic" record whose ts, a whole
// number, lies less than kFreshPanicSecs before now (a ts in the future
// counts as now): that record describes the exit just seen and is kept.
bool crash_record_is_fresh_panic(std::string_view record_text, std::int64_t now);

// What the supervisor loop does to the world; the service passes the real
// one, tests a scripted one.
class SupervisorWorld {
 public:
  virtual ~SupervisorWorld() = default;
  // Starts the program with the single argument "run" and waits for it.
  virtual ChildOutcome run_child() = 0;
  virtual void sleep_for(std::chrono::milliseconds pause) = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // One line to standard error and korvad.log.
  virtual void say(std::string_view line) = 0;
  // True once the supervisor was asked to stop (SIGTERM or SIGINT, which it
  // has passed on to its child): it restarts nothing after that.
  virtual bool stop_requested() { return false; }
};

// Steps 4 of the supervisor: runs children until one ends with 3, or until
// the supervisor is asked to stop, writing crash records into the data
// folder. Returns 3.
int supervise_children(const std::filesystem::path& data_dir, SupervisorWorld& world);

// `korvad supervise`: takes the supervisor lock, writes supervisor.pid and
// keeps children running. SIGHUP (a closed terminal, a logout) does not end
// it; SIGTERM and SIGINT are passed to the running child, and the
// supervisor ends once the child has. Always returns 3.
int run_supervisor();

}  // namespace korva
