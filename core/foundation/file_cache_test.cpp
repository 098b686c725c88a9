#include "core/foundation/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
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

// The same cache with an interval between looks at the stamp, on a steady
// clock the test moves by hand.
class FileCacheIntervalTest : public FileCacheTest {
 protected:
  static constexpr std::chrono::milliseconds kInterval{4};

  std::string get_spared() {
    return spared_.get(path_, [this](const std::filesystem::path& path) {
      ++reads_;
      auto text = read_file_text(path);
      return text ? *text : std::string("<missing>");
    });
  }

  std::chrono::steady_clock::time_point tick_{};
  FileCache<std::string> spared_{[this] { return clock_; }, kInterval, [this] { return tick_; }};
};

TEST_F(FileCacheIntervalTest, AnEditCountsFromTheFirstLookOneIntervalAfterTheLastLook) {
  write_file(path_, "first");
  EXPECT_EQ(get_spared(), "first");
  write_file(path_, "other!");
  // Within the interval the stamp is not looked at.
  tick_ += kInterval - std::chrono::nanoseconds(1);
  EXPECT_EQ(get_spared(), "first");
  EXPECT_EQ(reads_, 1);
  tick_ += std::chrono::nanoseconds(1);
  EXPECT_EQ(get_spared(), "other!");
  EXPECT_EQ(reads_, 2);
  // An unchanged stamp starts the interval again from that look.
  tick_ += kInterval * 3;
  EXPECT_EQ(get_spared(), "other!");
  std::filesystem::remove(path_);
  tick_ += kInterval / 2;
  EXPECT_EQ(get_spared(), "other!");
  tick_ += kInterval / 2;
  EXPECT_EQ(get_spared(), "<missing>");
  EXPECT_EQ(reads_, 3);
}

TEST_F(FileCacheIntervalTest, AFileChangedAsItWasReadIsReadAgainAtEveryLook) {
  write_file(path_, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  clock_ = st.st_ctim;
  EXPECT_EQ(get_spared(), "one");
  // A second change within the same tick of the file system's clock keeps
  // size and times: only a read finds it, and every look reads.
  write_file(path_, "two");
  set_times(path_, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  tick_ += kInterval;
  EXPECT_EQ(get_spared(), "two");
  tick_ += kInterval;
  EXPECT_EQ(get_spared(), "two");
  EXPECT_EQ(reads_, 3);
}

TEST(FileCacheProcessInterval, CachesWithoutTheirOwnFollowTheProcessSetting) {
  TempDir dir;
  const std::filesystem::path path = dir / "roots.json";
  struct timespec later = real_time_now();
  later.tv_sec += 86400;
  FileCache<std::string> cache{[later] { return later; }};
  const auto get = [&] { return cache.get(path, [](const std::filesystem::path& p) { return read_file_text(p).value_or(""); }); };
  ASSERT_EQ(file_recheck_interval(), std::chrono::nanoseconds(0));
  // The setting is the process's: it goes back to zero whatever happens.
  struct Reset {
    ~Reset() { set_file_recheck_interval(std::chrono::nanoseconds(0)); }
  } reset;
  write_file(path, "a");
  EXPECT_EQ(get(), "a");
  write_file(path, "bb");
  EXPECT_EQ(get(), "bb");
  // An hour is longer than this test: the edit below is not looked for.
  set_file_recheck_interval(std::chrono::hours(1));
  write_file(path, "ccc");
  EXPECT_EQ(get(), "bb");
  set_file_recheck_interval(std::chrono::nanoseconds(0));
  EXPECT_EQ(get(), "ccc");
}

}  // namespace
}  // namespace korva
