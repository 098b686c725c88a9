#include "core/platform/run_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

extern char** environ;

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::EnvGuard;
using korva::testing::TempDir;

constexpr std::string_view kAlreadyRunning =
    "Korva is already running for this data folder; not starting a second copy.";
const std::string kWindowsDir = "C:\\Users\\A\\AppData\\Local\\Halvion\\Korva";

TEST(RunLockTest, LockFileNameIgnoresCaseAndSlashKind) {
  const std::pair<std::string, std::string> cases[] = {
      {kWindowsDir, "33abf4fd24c5d4b4-korvad-run.lock"},
      {"c:/users/a/appdata/local/halvion/korva", "33abf4fd24c5d4b4-korvad-run.lock"},
      {"C:/USERS/a\\AppData/local/HALVION\\korva", "33abf4fd24c5d4b4-korvad-run.lock"},
  };
  for (const auto& [dir, name] : cases) EXPECT_EQ(lock_file_name(dir, kRunLockName), name) << dir;
  EXPECT_EQ(lock_file_name(kWindowsDir, kSupervisorLockName), "33abf4fd24c5d4b4-korvad-supervisor.lock");

  // Letters outside ASCII are lower-cased too; broken bytes count as U+FFFD.
  EXPECT_EQ(lock_file_name("/home/\xC3\x84NNE/Korva", kRunLockName),
            lock_file_name("/home/\xC3\xA4nne/korva", kRunLockName));
  EXPECT_EQ(lock_file_name("/data/\xFF", kRunLockName),
            lock_file_name("/data/\xEF\xBF\xBD", kRunLockName));
  EXPECT_NE(lock_file_name("/data/a", kRunLockName), lock_file_name("/data/b", kRunLockName));
}

TEST(RunLockTest, LockFolderFollowsTheEnvironment) {
  const std::string uid = std::to_string(::geteuid());
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EnvGuard tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(lock_dir(), fs::path("/run/user/1000/halvion-korva-locks"));
  }
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    EnvGuard tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(lock_dir(), fs::path("/var/tmp/halvion-korva-locks-" + uid));
  }
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", "");
    EnvGuard tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(lock_dir(), fs::path("/tmp/halvion-korva-locks-" + uid));
  }
}

// A private runtime folder per test, so tests never meet real locks.
class RunLockFileTest : public ::testing::Test {
 protected:
  RunLockFileTest() {
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  fs::path locks() const { return runtime_ / "halvion-korva-locks"; }

  TempDir dir_;
  fs::path runtime_ = dir_ / "run";
  EnvGuard env_{"XDG_RUNTIME_DIR", runtime_.string()};
};

TEST_F(RunLockFileTest, SecondAcquireIsRefusedUntilReleased) {
  {
    auto first = acquire_run_lock(kWindowsDir, kRunLockName);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(fs::status(locks()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(locks() / "33abf4fd24c5d4b4-korvad-run.lock"));

    // Another spelling of the same folder meets the same lock; flock belongs
    // to the open file, so this process is refused as well.
    auto second = acquire_run_lock("c:/users/a/appdata/local/halvion/korva", kRunLockName);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAlreadyRunning);

    // The supervisor's lock and other folders are separate.
    EXPECT_TRUE(acquire_run_lock(kWindowsDir, kSupervisorLockName));
    EXPECT_TRUE(acquire_run_lock(dir_ / "other", kRunLockName));
  }
  EXPECT_TRUE(acquire_run_lock(kWindowsDir, kRunLockName));
}

TEST_F(RunLockFileTest, MovedLockStaysHeld) {
  auto first = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_TRUE(first);
  std::optional<RunLock> kept;
  {
    RunLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    kept.emplace(std::move(moved));
  }
  EXPECT_FALSE(acquire_run_lock(dir_.path(), kRunLockName));
  kept.reset();
  EXPECT_TRUE(acquire_run_lock(dir_.path(), kRunLockName));
}

TEST_F(RunLockFileTest, LockDescriptorIsNotInherited) {
  auto lock = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_TRUE(lock);
  const fs::path file = locks() / lock_file_name(dir_.path().native(), kRunLockName);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(RunLockFileTest, UnsafeLockFolderIsRefused) {
  const std::string prefix = "cannot open the lock file korvad-run.lock: ";

  // Open to other users.
  fs::create_directory(locks());
  fs::permissions(locks(), fs::perms(0755));
  auto loose = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error(), prefix + "the lock folder " + locks().string() + " is open to other users");
  fs::remove(locks());

  // A link to a folder elsewhere, even a private one.
  fs::create_directory(dir_ / "elsewhere");
  fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(dir_ / "elsewhere", locks());
  auto link = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), prefix + "the lock folder " + locks().string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  fs::remove(locks());

  // A file in its place.
  korva::testing::write_file(locks(), "x");
  auto file = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), prefix + "the lock folder " + locks().string() + " is not a folder");
  fs::remove(locks());

  // The lock file cannot be opened.
  fs::create_directories(locks() / lock_file_name(dir_.path().native(), kRunLockName));
  fs::permissions(locks(), fs::perms::owner_all);
  auto unopenable = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error(), prefix + "Is a directory");
}

TEST_F(RunLockFileTest, LockFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  fs::create_directory(locks());
  fs::permissions(locks(), fs::perms::owner_all);
  ASSERT_EQ(::chown(locks().c_str(), 65534, 65534), 0);
  auto lock = acquire_run_lock(dir_.path(), kRunLockName);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "cannot open the lock file korvad-run.lock: the lock folder " +
                              locks().string() + " belongs to another user");
}

// The probe program in a process of its own, its standard streams on pipes.
class Probe {
 public:
  Probe(const std::string& data_dir, std::string_view lock_name, bool hold) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = std::string(KORVA_TOOLS_DIR) + "/korva-lock-probe";
    std::vector<std::string> args = {program, data_dir, std::string(lock_name)};
    if (hold) args.push_back("--hold-until-stdin-closes");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Probe() {
    close_stdin();
    if (pid_ > 0) wait();
    ::close(stdout_);
  }

  // One line of its output, without the line feed.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST_F(RunLockFileTest, SecondProcessIsRefused) {
  auto held = acquire_run_lock(kWindowsDir, kRunLockName);
  ASSERT_TRUE(held);
  Probe probe("c:/users/a/appdata/local/halvion/korva", kRunLockName, false);
  EXPECT_EQ(probe.read_line(), kAlreadyRunning);
  EXPECT_EQ(probe.wait(), 3);

  Probe supervisor(kWindowsDir, kSupervisorLockName, false);
  EXPECT_EQ(supervisor.read_line(), "locked");
  EXPECT_EQ(supervisor.wait(), 0);
}

TEST_F(RunLockFileTest, LockOfAnotherProcessEndsWithIt) {
  Probe holder(kWindowsDir, kRunLockName, true);
  ASSERT_EQ(holder.read_line(), "locked");
  auto refused = acquire_run_lock(kWindowsDir, kRunLockName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAlreadyRunning);

  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(acquire_run_lock(kWindowsDir, kRunLockName));
}

}  // namespace
}  // namespace korva
