#include "core/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::TempDir;

TEST(FileLockTest, OneHolderAtATimeAndTheFileIsPrivate) {
  TempDir dir;
  const fs::path path = dir.path() / "shared.lock";
  auto first = lock_file(path, false);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open of the same file meets the lock, in this process as in
  // another, and is told it is busy rather than failing.
  auto second = lock_file(path, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);

  *first = FileLock();
  auto third = lock_file(path, false);
  ASSERT_TRUE(third) << third.error().text;
}

TEST(FileLockTest, AWaitingHolderGetsTheLockOnceItIsLetGo) {
  TempDir dir;
  const fs::path path = dir.path() / "shared.lock";
  auto held = lock_file(path, false);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = lock_file(path, true);
    got = lock.has_value();
  });
  // Whether or not the waiter has reached the lock yet, it can only finish
  // after the release below.
  *held = FileLock();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(FileLockTest, ALinkInThePlaceOfTheLockFileIsNotFollowed) {
  TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  const fs::path path = dir.path() / "shared.lock";
  fs::create_symlink(target, path);
  auto lock = lock_file(path, false);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().busy);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace korva
