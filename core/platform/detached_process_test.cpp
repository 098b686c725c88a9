#include "core/platform/detached_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::TempDir;

// Reads from a FIFO the started program writes into, until its last line
// "end" arrives or 30 s pass. The FIFO is held open for writing too, so the
// read waits for the program instead of seeing an end of file first.
std::string read_report(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  while (!text.ends_with("end\n")) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 30'000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

TEST(DetachedProcessTest, ProgramsThatCannotBeExecutedAreReported) {
  TempDir dir;
  std::ofstream(dir / "plain") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir / "no-interpreter") << "#!/nonexistent/shell\n";
  fs::permissions(dir / "no-interpreter", fs::perms::owner_all);
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path program;
    int error;
  };
  for (const Case& c : std::vector<Case>{{dir / "missing", ENOENT},
                                         {dir / "plain", EACCES},
                                         {dir / "folder", EACCES},
                                         {dir / "no-interpreter", ENOENT}}) {
    SCOPED_TRACE(c.program.string());
    const auto started = start_detached(c.program, std::vector<std::string>{"--x"});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().value(), c.error);
  }
}

TEST(DetachedProcessTest, TheProgramRunsInASessionOfItsOwnWithNothingInherited) {
  TempDir dir;
  const fs::path fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Descriptors the caller did not mark close-on-exec (as a listening
  // socket of the HTTP library is not) must not reach the program either.
  int leaky[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaky), 0);
  std::ofstream(dir / "leaky-marker") << "x";
  const int leaky_file = ::open((dir / "leaky-marker").c_str(), O_RDONLY);
  ASSERT_GE(leaky_file, 0);
  const fs::path script = dir / "probe.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "{\n"
                        << "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                        << "  printf 'pid %s\\n' $$\n"
                        << "  printf 'ppid %s\\n' $PPID\n"
                        << "  printf 'sid %s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                        << "  for f in /proc/$$/fd/*; do printf 'fd %s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done\n"
                        << "  echo end\n"
                        << "} > '" << fifo.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  const std::vector<std::string> args = {"two words", "", "--z=$HOME;|*"};
  ASSERT_TRUE(start_detached(script, args).has_value());
  const std::string report = read_report(fifo);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(leaky_file);
  ASSERT_TRUE(report.ends_with("end\n")) << report;

  // Words reach the program exactly, without a shell between.
  EXPECT_NE(report.find("arg two words\narg \narg --z=$HOME;|*\npid "), std::string::npos) << report;
  std::string pid;
  std::string sid;
  std::string ppid;
  for (std::string::size_type at = 0; at < report.size();) {
    const auto end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    if (line.starts_with("pid ")) pid = line.substr(4);
    if (line.starts_with("sid ")) sid = line.substr(4);
    if (line.starts_with("ppid ")) ppid = line.substr(5);
    at = end + 1;
  }
  EXPECT_FALSE(pid.empty());
  // The program is not a child of the caller, and its session is a new one.
  EXPECT_FALSE(ppid.empty());
  EXPECT_NE(ppid, std::to_string(::getpid()));
  EXPECT_FALSE(sid.empty());
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  // Standard input and error are /dev/null; output is the report; none of
  // the caller's descriptors is open.
  EXPECT_NE(report.find("fd 0 /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 2 /dev/null\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("socket:"), std::string::npos) << report;
  EXPECT_EQ(report.find("leaky-marker"), std::string::npos) << report;
}

}  // namespace
}  // namespace korva
