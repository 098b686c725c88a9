/*
 * Checks that a data folder has one holder of a named lock at a time, within this process and
 * between processes, and that the lock ends with its holder. The first two tests give lock_dir and
 * lock_holder_in fixed input; the others work on real files in a temporary folder that the fixture
 * makes anew for each test. Inside this process a lock lasts as long as its RunLock object, so
 * tests keep the result in a variable while they try again. For a second process, Probe starts
 * korva-lock-probe, reads its answer from a pipe and ends a holding one by closing its standard
 * input.
 */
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

// Compared whole with both the library's error and the probe's first line of output, so a change
// of wording must reach all three.
constexpr std::string_view kAlreadyRunning =
    "Korva is already running for this data folder; not starting a second copy.";

TEST(RunLockTest, MarkerFolderIsNeverInTheSharedTemporaryFolder) {
  EnvGuard home("KORVA_HOME", "/home/a/korva-data");
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EnvGuard tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(lock_dir(), fs::path("/run/user/1000/halvion-korva-locks"));
  }
  for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard unset("XDG_RUNTIME_DIR", runtime);
    EnvGuard tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(lock_dir(), fs::path("/home/a/korva-data/run"));
  }
}

// Rows as /proc/locks writes them: only a held whole-file lock on the
// inode names its holder; waiters, shared and POSIX locks do not.
TEST(RunLockTest, LockHolderIsReadFromTheSystemList) {
  // Inode 4242 stands in four rows, and just row 3 counts: row 1 is POSIX, row 2 is a READ lock
  // and the "->" row is a waiter. The lookup gets an inode and no device, so 08:02 and 00:2a are
  // not told apart.
  const std::string_view locks =
      "1: POSIX  ADVISORY  WRITE 900 08:02:4242 0 EOF\n"
      "2: FLOCK  ADVISORY  READ  901 08:02:4242 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 902 00:2a:4242 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 903 00:2a:4242 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 904 fd:01:77 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE x 08:02:55 0 EOF\n"
      "6: FLOCK  ADVISORY  WRITE 906 08:02:55x 0 EOF\n";
  EXPECT_EQ(lock_holder_in(locks, 4242), 902u);
  EXPECT_EQ(lock_holder_in(locks, 77), 904u);
  // Row 5 has the inode but no numeric process id; row 6 has a number with a letter after it.
  EXPECT_EQ(lock_holder_in(locks, 55), std::nullopt);
  // 424 is the beginning of 4242, so this fails if inodes are compared by prefix.
  EXPECT_EQ(lock_holder_in(locks, 424), std::nullopt);
  EXPECT_EQ(lock_holder_in("", 4242), std::nullopt);
}

class RunLockFileTest : public ::testing::Test {
 protected:
  RunLockFileTest() { fs::create_directory(data_); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  fs::path data_ = dir_ / "data";
};

// However the folder is named or reached, and whatever the environment
// says, a second holder meets the same lock.
TEST_F(RunLockFileTest, EverySpellingOfTheFolderMeetsOneLock) {
  fs::create_directory_symlink(data_, dir_ / "link");
  auto first = acquire_run_lock(data_, kRunLockName);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(data_ / kRunLockName));
  EXPECT_EQ(fs::status(data_ / kRunLockName).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string spellings[] = {
      data_.string(),
      data_.string() + "/",
      data_.string() + "//",
      dir_.path().string() + "/./data",
      dir_.path().string() + "/data/../data",
      (dir_ / "link").string(),
      (dir_ / "link").string() + "/",
  };
  for (const std::string& spelling : spellings) {
    // The runtime folder changes while the lock is held; a lock placed by that variable would let
    // the second attempt through.
    for (const char* runtime : {"/run/user/1", "/elsewhere"}) {
      EnvGuard env("XDG_RUNTIME_DIR", runtime);
      auto second = acquire_run_lock(spelling, kRunLockName);
      ASSERT_FALSE(second) << spelling;
      EXPECT_EQ(second.error(), kAlreadyRunning) << spelling;
    }
  }

  // The supervisor's lock and other folders are separate.
  EXPECT_TRUE(acquire_run_lock(data_, kSupervisorLockName));
  // This folder does not exist yet, so taking the lock also creates it. The unnamed result is
  // destroyed at the end of the statement, which frees the lock again.
  EXPECT_TRUE(acquire_run_lock(dir_ / "other", kRunLockName));
  *first = RunLock();
  // Assigning an empty RunLock over the first one released it, so the folder can be locked again,
  // here through the link.
  EXPECT_TRUE(acquire_run_lock(dir_ / "link", kRunLockName));
}

// Another account can write the shared temporary folder; nothing it plants
// there stands in the way of the lock.
TEST_F(RunLockFileTest, PlantedFoldersInTheTemporaryFolderDoNotMatter) {
  EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvGuard tmp("TMPDIR", dir_.path().string());
  const fs::path planted = dir_ / ("halvion-korva-locks-" + std::to_string(::geteuid()));
  fs::create_directory(planted);
  // Set separately because the process's umask would cut the mode create_directory asks for.
  fs::permissions(planted, fs::perms(0777));
  // Giving a folder to another account needs root; without it the planted folder is merely
  // writable by everyone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  fs::create_directory(dir_ / "halvion-korva-locks");
  EXPECT_TRUE(acquire_run_lock(data_, kRunLockName));
}

TEST_F(RunLockFileTest, MissingFolderIsCreatedPrivate) {
  const fs::path fresh = dir_ / "a" / "b";
  auto lock = acquire_run_lock(fresh, kRunLockName);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
}

TEST_F(RunLockFileTest, MovedLockStaysHeld) {
  auto first = acquire_run_lock(data_, kRunLockName);
  ASSERT_TRUE(first);
  std::optional<RunLock> kept;
  {
    RunLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    // The lock moves twice, and the emptied `moved` is destroyed at the end of this block. If that
    // released the lock, the attempt after the block would succeed.
    kept.emplace(std::move(moved));
  }
  EXPECT_FALSE(acquire_run_lock(data_, kRunLockName));
  kept.reset();
  EXPECT_TRUE(acquire_run_lock(data_, kRunLockName));
}

TEST_F(RunLockFileTest, LockDescriptorIsNotInherited) {
  auto lock = acquire_run_lock(data_, kRunLockName);
  ASSERT_TRUE(lock);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The kernel's links show the resolved path of each open file. An entry that cannot be read
    // gives an empty path and is passed over.
    if (fs::read_symlink(entry.path(), ec) != data_ / kRunLockName) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // Guards against a loop that matched nothing, and against a second descriptor left open on the
  // lock file.
  EXPECT_EQ(found, 1);
}

// A lock file that is a link is never followed, and one that is not a
// plain file is not taken for one.
TEST_F(RunLockFileTest, LockFileThatIsNotAPlainFileIsRefused) {
  const std::string prefix = "cannot open the lock file korvad-run.lock: ";
  // The target exists, so an open that followed the link would succeed and the test would notice.
  korva::testing::write_file(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", data_ / kRunLockName);
  auto link = acquire_run_lock(data_, kRunLockName);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().starts_with(prefix)) << link.error();
  fs::remove(data_ / kRunLockName);

  fs::create_directory(data_ / kRunLockName);
  auto folder = acquire_run_lock(data_, kRunLockName);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), prefix + "Is a directory");
  fs::remove(data_ / kRunLockName);

  ASSERT_EQ(::mkfifo((data_ / kRunLockName).c_str(), 0600), 0);
  auto pipe = acquire_run_lock(data_, kRunLockName);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), prefix + "it is not a regular file");
}

TEST_F(RunLockFileTest, UnsafeMarkerFolderIsRefused) {
  const fs::path folder = dir_ / "markers";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(open_lock_dir(folder).error(), "the lock folder " + folder.string() + " is open to other users");
  fs::remove(folder);

  fs::create_directory(dir_ / "elsewhere");
  // The target is private, which leaves the link itself as the one reason to refuse.
  fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(dir_ / "elsewhere", folder);
  EXPECT_EQ(open_lock_dir(folder).error(), "the lock folder " + folder.string() + " is a symbolic link");
  fs::remove(folder);

  if (::geteuid() != 0) return;
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_lock_dir(folder).error(), "the lock folder " + folder.string() + " belongs to another user");
}

// The probe program in a process of its own, its standard streams on pipes.
class Probe {
 public:
  Probe(const std::string& data_dir, std::string_view lock_name, bool hold) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears the flag on the
    // copies it makes. A child holding the write end of its own input would never see that input
    // close.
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
    // The pointers lead into the strings of `args`, so `args` must be complete before this loop
    // and outlive the spawn.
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
    // Must come before the wait: a holding probe runs until its input closes. The wait is skipped
    // when a test has already done it.
    close_stdin();
    if (pid_ > 0) wait();
    ::close(stdout_);
  }

  // One line of its output, without the line feed.
  std::string read_line() {
    std::string line;
    // Reading one byte at a time leaves whatever follows the line feed in the pipe. End of file or
    // an error also ends the line.
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as collected, so the destructor does not wait again; pid() is of no use from
    // here on.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST_F(RunLockFileTest, SecondProcessIsRefused) {
  auto held = acquire_run_lock(data_, kRunLockName);
  ASSERT_TRUE(held);
  Probe probe(data_.string() + "/", kRunLockName, false);
  EXPECT_EQ(probe.read_line(), kAlreadyRunning);
  EXPECT_EQ(probe.wait(), 3);

  Probe supervisor(data_.string(), kSupervisorLockName, false);
  EXPECT_EQ(supervisor.read_line(), "locked");
  EXPECT_EQ(supervisor.wait(), 0);
}

// The holder is named by the system's list of locks while it runs, and no
// one is named once it has ended.
TEST_F(RunLockFileTest, LockOfAnotherProcessEndsWithIt) {
  Probe holder(data_.string(), kRunLockName, true);
  // Waiting for this line ensures that the probe holds the lock before the questions below are
  // asked.
  ASSERT_EQ(holder.read_line(), "locked");
  EXPECT_EQ(run_lock_holder(data_, kRunLockName), holder.pid());
  EXPECT_EQ(run_lock_holder(data_, kSupervisorLockName), std::nullopt);
  auto refused = acquire_run_lock(data_.string() + "/.", kRunLockName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAlreadyRunning);

  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(run_lock_holder(data_, kRunLockName), std::nullopt);
  EXPECT_TRUE(acquire_run_lock(data_, kRunLockName));
}

}  // namespace
}  // namespace korva
