#include "desktop/host/core/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "desktop/host/core/app_files.hpp"

extern char** environ;

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Starts the program from an argument vector in a session (and so a process
// group) of its own, with default signal handling and no signal blocked.
// Standard input is /dev/null; output and error go to the given descriptors,
// or to /dev/null for -1. Every other descriptor is closed in the child, so
// nothing of the application (sockets, the single-instance lock) leaks in.
std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& program,
                                                std::span<const std::string> args, int out_fd, int err_fd) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, words.front().c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(system_text(err));
  return pid;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> absolute_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Ends the whole process group of a tool that ran too long and reaps the
// tool itself, so nothing of it keeps running or lingers as a zombie.
void kill_and_reap(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (reaped) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name) {
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / name;
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, const std::filesystem::path& own_exe,
                                                     const std::optional<std::string>& appdir,
                                                     const std::optional<std::string>& home) {
  std::vector<std::filesystem::path> folders;
  if (own_exe.has_parent_path()) folders.push_back(own_exe.parent_path());
  if (const auto app = absolute_value(appdir)) {
    folders.push_back(*app / "usr" / "bin");
    folders.push_back(*app / "usr" / "local" / "bin");
  }
  if (const auto person = absolute_value(home)) folders.push_back(*person / ".local" / "bin");
  return first_existing_file(folders, name);
}

std::optional<std::filesystem::path> find_executable(std::string_view name, const std::filesystem::path& own_exe) {
  return find_executable(name, own_exe, env_value("APPDIR"), env_value("HOME"));
}

std::expected<void, std::string> start_engine(const std::filesystem::path& own_exe) {
  const auto korvad = find_executable("korvad", own_exe);
  if (!korvad) return std::unexpected(std::string(kKorvadNotFoundText));
  const std::array<std::string, 1> args = {"supervise"};
  const auto pid = spawn_program(*korvad, args, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  // Nobody waits for the result, but the child must still be reaped: a
  // second supervisor ends at once and would otherwise stay a zombie.
  try {
    std::thread([child = *pid] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is only left unreaped; it runs all the same.
  }
  return {};
}

std::expected<void, std::string> start_engine() {
  const auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  return start_engine(*exe);
}

// protect-all ends with 1 when any agent could not be protected, after
// trying every one; its output then still says what became of each, which
// is what the person must see. Output without that list is a failure.
namespace {
// "korva failed: " and the last line the tool wrote on standard error, on
// one line and in printable UTF-8; the bare text when it said nothing.
std::string failure_with_reason(std::string_view said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.remove_suffix(1);
  const std::size_t cut = said.find_last_of('\n');
  std::string last = utf8_lossy(cut == std::string_view::npos ? said : said.substr(cut + 1));
  for (char& c : last) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  constexpr std::string_view kToolPrefix = "korva: ";
  if (std::string_view(last).starts_with(kToolPrefix)) last.erase(0, kToolPrefix.size());
  if (last.empty()) return std::string(kKorvaFailedText);
  return std::string(kKorvaFailedText) + ": " + last;
}

bool lists_agent_results(std::string_view which, const std::string& output) {
  if (which != "protect-all") return false;
  const auto parsed = parse_json(output);
  if (!parsed || !parsed->is_object()) return false;
  const Json* results = parsed->find("results");
  return results != nullptr && results->is_array();
}
}  // namespace

std::expected<std::string, std::string> korva_cli(std::string_view which, const std::filesystem::path& own_exe,
                                                  const CliLimits& limits) {
  if (which != "protect-all" && which != "scan") return std::unexpected(std::string(kCommandNotAllowedText));
  const auto korva = find_executable("korva", own_exe);
  if (!korva) return std::unexpected(std::string(kKorvaNotFoundText));

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  const std::array<std::string, 2> args = {std::string(which), "--json"};
  const auto started = spawn_program(*korva, args, out_write.get(), err_write.get());
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  const auto deadline = Clock::now() + limits.timeout;
  out_write.reset();
  err_write.reset();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::string output;
  // The end of what the tool said on standard error: its last line is the
  // reason a failed run gives the person.
  std::string said;
  constexpr std::size_t kSaidKept = 4096;
  bool output_too_large = false;
  bool exited = false;
  int status = 0;
  char chunk[16384];
  // Both pipes are drained while the tool runs, so it never blocks on a
  // full pipe; of standard error only the end is kept.
  while (out_read.get() >= 0 || err_read.get() >= 0 || !exited) {
    const int left = milliseconds_until(deadline);
    if (left == 0) {
      kill_and_reap(pid, exited);
      return std::unexpected(std::string(kKorvaTooSlowText));
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    const int out_index = out_read.get() >= 0 ? static_cast<int>(count++) : -1;
    if (out_index >= 0) fds[out_index] = {out_read.get(), POLLIN, 0};
    const int err_index = err_read.get() >= 0 ? static_cast<int>(count++) : -1;
    if (err_index >= 0) fds[err_index] = {err_read.get(), POLLIN, 0};
    const bool watch_exit = !exited && pidfd.get() >= 0;
    const int exit_index = watch_exit ? static_cast<int>(count++) : -1;
    if (exit_index >= 0) fds[exit_index] = {pidfd.get(), POLLIN, 0};
    // Without a process descriptor the end of the tool is looked for in
    // short steps.
    const int wait_ms = (!exited && pidfd.get() < 0) ? std::min(left, 20) : left;
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string error = system_text(errno);
      kill_and_reap(pid, exited);
      return std::unexpected(error);
    }
    const auto drain = [&](Fd& fd, int index, bool keep) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      if (!keep) {
        said.append(chunk, static_cast<std::size_t>(n));
        if (said.size() > kSaidKept) said.erase(0, said.size() - kSaidKept);
        return;
      }
      if (output_too_large || static_cast<std::size_t>(n) > limits.max_output_bytes - output.size()) {
        // Past the cap the rest is read and dropped; the run has failed,
        // but the tool is left to finish its work.
        output_too_large = true;
        return;
      }
      output.append(chunk, static_cast<std::size_t>(n));
    };
    drain(out_read, out_index, true);
    drain(err_read, err_index, false);
    if (!exited && (pidfd.get() < 0 || (exit_index >= 0 && fds[exit_index].revents != 0))) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
      } else if (got < 0 && errno != EINTR) {
        const std::string error = system_text(errno);
        kill_and_reap(pid, false);
        return std::unexpected(error);
      }
    }
  }
  if (!WIFEXITED(status) || output_too_large) return std::unexpected(std::string(kKorvaFailedText));
  if (WEXITSTATUS(status) != 0 && !(WEXITSTATUS(status) == 1 && lists_agent_results(which, output))) {
    return std::unexpected(failure_with_reason(said));
  }
  return utf8_lossy(output);
}

std::expected<std::string, std::string> korva_cli(std::string_view which) {
  if (which != "protect-all" && which != "scan") return std::unexpected(std::string(kCommandNotAllowedText));
  const auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  return korva_cli(which, *exe);
}

}  // namespace korva
