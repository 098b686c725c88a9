// Service tests: other processes of the same user can neither read the
// running service's environment or memory nor trace it.
//
// The check is the owner of /proc/<pid>/environ: the kernel gives every
// /proc file of a process that is not dumpable to root, and those of a
// dumpable process to the process's own user. Root owns its own processes'
// files either way, so when the tests run as root the programs are started
// as an unprivileged user; a plain program started the same way shows that
// the check tells the two apart. The service then answers only that user's
// connections, so the tests call it from a socket of that user.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "testing/other_account.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace korva {
namespace {

using korva::testing::EnvChanges;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

// The user the started programs run as.
uid_t program_uid() { return running_as_root() ? kNobody : ::getuid(); }

// The words that start a program as that user: through setpriv when the
// tests run as root, as they are otherwise.
std::vector<std::string> as_program_user(std::vector<std::string> command) {
  if (!running_as_root()) return command;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                  "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// A korvad process with the given command, started as the program user.
std::unique_ptr<ServiceProcess> start_korvad(const std::filesystem::path& home, const std::string& command,
                                             EnvChanges env) {
  std::vector<std::string> words = as_program_user({kKorvad.string(), command});
  const std::filesystem::path program = words.front();
  words.erase(words.begin());
  return std::make_unique<ServiceProcess>(program, home, std::move(words), std::move(env));
}

void give_to_program_user(const std::filesystem::path& dir) {
  if (!running_as_root()) return;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0) << dir;
}

// The status line of one GET as the program user, or empty when none came:
// the service refuses every other account's connections, root's too.
std::string status_line_as_program_user(std::uint16_t port, std::string_view target, const std::string& token) {
  UniqueFd fd = korva::testing::socket_of_account(program_uid(), AF_INET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = korva::testing::http_request_text("GET", target, {{"x-korva-token", token}}, std::nullopt);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string got;
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// The real user id in /proc/<pid>/status.
std::optional<uid_t> real_uid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

std::optional<uid_t> environ_owner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// True when the process runs as the program user and its /proc files are
// kept from that user.
::testing::AssertionResult closed_to_its_user(pid_t pid) {
  const auto uid = real_uid_of(pid);
  const auto owner = environ_owner(pid);
  if (!uid || !owner) return ::testing::AssertionFailure() << "no /proc entry for " << pid;
  if (*uid != program_uid()) return ::testing::AssertionFailure() << pid << " runs as " << *uid;
  if (*owner != 0) return ::testing::AssertionFailure() << "environ of " << pid << " belongs to " << *owner;
  return ::testing::AssertionSuccess();
}

class ProcessGuardServiceTest : public ::testing::Test {
 protected:
  ProcessGuardServiceTest() {
    give_to_program_user(home_.path());
    give_to_program_user(runtime_.path());
    give_to_program_user(config_.path());
  }

  EnvChanges env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path().string()}, {"XDG_CONFIG_HOME", config_.path().string()}};
  }

  TempDir home_;
  // The lock folder and the configuration folder (the user key's): the
  // service makes them private at start, so they must belong to the program
  // user, as the person's own do.
  TempDir runtime_;
  TempDir config_;
};

TEST_F(ProcessGuardServiceTest, APlainProgramOfTheSameUserIsOpenSoTheCheckTellsThemApart) {
  // cat started the same way, answering once so that it is known to run.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = as_program_user({"/bin/cat"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop(&pid, [](const pid_t* p) {
    ::kill(*p, SIGKILL);
    ::waitpid(*p, nullptr, 0);
  });
  ASSERT_EQ(::write(in[1], "x", 1), 1);
  char echoed = 0;
  ASSERT_EQ(::read(out[0], &echoed, 1), 1);

  // Still running (its input stays open), so its /proc files are its own.
  EXPECT_EQ(real_uid_of(pid), program_uid());
  EXPECT_EQ(environ_owner(pid), program_uid());
  EXPECT_FALSE(closed_to_its_user(pid));
  ::close(in[1]);
  ::close(out[0]);
}

TEST_F(ProcessGuardServiceTest, TheServiceIsClosedToItsOwnUser) {
  const auto service = start_korvad(home_.path(), "run", env());
  ASSERT_TRUE(service->wait_ready()) << service->err_text();
  EXPECT_TRUE(closed_to_its_user(service->pid()));
  // It serves its own user as before.
  EXPECT_EQ(status_line_as_program_user(service->port(), "/health", service->owner_token()), "HTTP/1.1 200 OK");
}

TEST_F(ProcessGuardServiceTest, TheSupervisorAndItsChildAreBothClosed) {
  const auto supervisor = start_korvad(home_.path(), "supervise", env());
  ASSERT_TRUE(supervisor->wait_until([&] { return korva::testing::read_daemon_json(home_.path()).has_value(); }))
      << supervisor->err_text();
  const auto child = static_cast<pid_t>(korva::testing::read_daemon_json(home_.path())->first);
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop_child(&child, [](const pid_t* pid) {
    ::kill(*pid, SIGKILL);
  });
  EXPECT_NE(child, supervisor->pid());
  EXPECT_TRUE(closed_to_its_user(supervisor->pid()));
  EXPECT_TRUE(closed_to_its_user(child));
}

}  // namespace
}  // namespace korva
