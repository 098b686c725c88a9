#include "core/platform/process_guard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korva {
namespace {

// The mark is tried in a child process: the test program itself stays
// dumpable, so a crash of another test still leaves its core file.
TEST(ProcessGuardTest, TheMarkMakesTheProcessUndumpable) {
  ASSERT_TRUE(process_is_dumpable());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool before = process_is_dumpable();
    const bool set = forbid_process_inspection();
    const bool after = process_is_dumpable();
    ::_exit(before && set && !after ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(process_is_dumpable());
}

}  // namespace
}  // namespace korva
