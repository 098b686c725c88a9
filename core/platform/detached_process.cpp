#include "core/platform/detached_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace korva {
namespace {

// Only async-signal-safe calls from here on: the service has other threads,
// and the forked copy holds whatever locks they held at the fork.
[[noreturn]] void report_and_exit(int status_fd, int error) {
  const ssize_t ignored = ::write(status_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec. The status pipe is so
// already; the others (the listening socket, the databases, the log) are
// the service's and must not outlive the exec in the browser.
void close_service_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void run_program(const char* path, char* const* argv, int null_fd, int status_fd) {
  if (::setsid() < 0) report_and_exit(status_fd, errno);
  // The second fork leaves the program without a parent in the service: the
  // first child exits at once and the program is handed to init.
  const pid_t grandchild = ::fork();
  if (grandchild < 0) report_and_exit(status_fd, errno);
  if (grandchild > 0) ::_exit(0);

  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null_fd, fd) < 0) report_and_exit(status_fd, errno);
  }
  close_service_descriptors_on_exec();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  }
  ::execve(path, argv, environ);
  report_and_exit(status_fd, errno);
}

}  // namespace

std::expected<void, std::error_code> start_detached(const std::filesystem::path& program,
                                                     std::span<const std::string> args) {
  // Everything the forked copy needs is prepared before the fork.
  const std::string path = program.string();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The exec closes the write end (close-on-exec): end of file without a
  // word means the program runs; an errno in the pipe means it does not.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }

  const pid_t child = ::fork();
  if (child == 0) {
    ::close(status[0]);
    run_program(path.c_str(), argv.data(), null_fd, status[1]);
  }
  const int fork_error = errno;
  ::close(status[1]);
  ::close(null_fd);
  if (child < 0) {
    ::close(status[0]);
    return std::unexpected(std::error_code(fork_error, std::generic_category()));
  }

  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(status[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(status[0]);
  int child_status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(child, &child_status, 0)) < 0 && errno == EINTR) {
  }
  if (got == sizeof error) return std::unexpected(std::error_code(error, std::generic_category()));
  // A partial word, or a first child that died before it could hand the
  // program on, cannot come from a healthy start.
  const bool child_failed = reaped == child && !(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  if (got != 0 || child_failed) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace korva
