#include "core/foundation/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

// Sets both times of the file to the same instant.
void set_times(const std::filesystem::path& path, std::int64_t sec, std::int64_t nsec) {
  const struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A cache over the file's text that counts its reads. Its clock stands a
// day after now, so every file written by the test is long settled, unless
// the test moves the clock.
class FileCacheTest : public ::testing::Test {
 protected:
  std::string get() {
    return cache_.get(path_, [this](const std::filesystem::path& path) {
      ++reads_;
      auto text = read_file_text(path);
      return text ? *text : std::string("<missing>");
    });
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "agents.json";
  struct timespec clock_ = [] {
    struct timespec t = real_time_now();
    t.tv_sec += 86400;
    return t;
  }();
  FileCache<std::string> cache_{[this] { return clock_; }};
  int reads_ = 0;
};

TEST_F(FileCacheTest, AnUnchangedFileIsReadOnce) {
  write_file(path_, "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(reads_, 1);
}

TEST_F(FileCacheTest, AnEditOfTheSameSizeWithinTheSameSecondIsSeen) {
  write_file(path_, "first");
  set_times(path_, 1'700'000'000, 100);
  EXPECT_EQ(get(), "first");
  // Rewritten in place: same inode, same size, the same second to the
  // modification time, only its nanoseconds differ.
  write_file(path_, "other");
  set_times(path_, 1'700'000'000, 200);
  EXPECT_EQ(get(), "other");
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(get(), "other");
  EXPECT_EQ(reads_, 2);
}

TEST_F(FileCacheTest, AFileReplacedByRenameIsSeenThoughSizeAndTimesMatch) {
  write_file(path_, "first");
  set_times(path_, 1'700'000'000, 100);
  EXPECT_EQ(get(), "first");
  // The usual atomic save: a new file moved over the old one, here with the
  // old one's size and times to the nanosecond.
  const std::filesystem::path temp = dir_ / "agents.json.tmp";
  write_file(temp, "other");
  set_times(temp, 1'700'000'000, 100);
  std::filesystem::rename(temp, path_);
  EXPECT_EQ(get(), "other");
  EXPECT_EQ(reads_, 2);
}

TEST_F(FileCacheTest, AMissingFileIsKeptAsMissingUntilItAppears) {
  EXPECT_EQ(get(), "<missing>");
  EXPECT_EQ(get(), "<missing>");
  EXPECT_EQ(reads_, 1);
  write_file(path_, "now here");
  EXPECT_EQ(get(), "now here");
  std::filesystem::remove(path_);
  EXPECT_EQ(get(), "<missing>");
  EXPECT_EQ(reads_, 3);
}

TEST_F(FileCacheTest, AFileChangedAsItWasReadIsReadAgainEachTime) {
  write_file(path_, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The clock reads the instant the file last changed: a second change in
  // the same tick of the file system's clock could leave the same stamp.
  clock_ = st.st_ctim;
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(reads_, 2);
  // Once its change is safely in the past the file is trusted again.
  clock_.tv_sec += 2;
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(reads_, 3);
}

TEST_F(FileCacheTest, AFileStampedInTheFutureIsNeverTrusted) {
  write_file(path_, "one");
  set_times(path_, clock_.tv_sec + 3600, 0);
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(reads_, 2);
}

}  // namespace
}  // namespace korva
