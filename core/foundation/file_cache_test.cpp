#include "core/foundation/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
template <FileCacheCheck kCheck>
class CacheFixture : public ::testing::Test {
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
  FileCache<std::string> cache_{[this] { return clock_; }, kCheck};
  int reads_ = 0;
};

// The stamp alone, on every use.
using FileCacheTest = CacheFixture<FileCacheCheck::StampOnly>;
// The folder's watch first, as the service uses the cache.
using WatchedFileCacheTest = CacheFixture<FileCacheCheck::WatchThenStamp>;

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

// Every way the file can change is seen on the next use, whether the watch
// or the stamp vouches for it; each case starts from a file that was read
// and whose times are long settled.
TEST_F(WatchedFileCacheTest, EveryChangeIsSeenOnTheNextUse) {
  struct Case {
    const char* name;
    // Changes the file (or what it points to) to hold "other".
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> change;
    // Sets up the file to hold "first" before it is read.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> setup;
  };
  const auto plain = [](const std::filesystem::path&, const std::filesystem::path& file) {
    write_file(file, "first");
    set_times(file, 1'700'000'000, 100);
  };
  const std::vector<Case> cases = {
      {"rewritten in place, times put back",
       [](const auto&, const auto& file) {
         write_file(file, "other");
         set_times(file, 1'700'000'000, 100);
       },
       plain},
      {"replaced by rename, times matching",
       [](const auto& dir, const auto& file) {
         write_file(dir / "agents.json.tmp", "other");
         set_times(dir / "agents.json.tmp", 1'700'000'000, 100);
         std::filesystem::rename(dir / "agents.json.tmp", file);
       },
       plain},
      {"removed",
       [](const auto&, const auto& file) { std::filesystem::remove(file); },
       plain},
      {"a link whose target elsewhere is rewritten",
       [](const auto& dir, const auto&) {
         write_file(dir / "elsewhere" / "real.json", "other");
         set_times(dir / "elsewhere" / "real.json", 1'700'000'000, 100);
       },
       [](const auto& dir, const auto& file) {
         std::filesystem::create_directories(dir / "elsewhere");
         write_file(dir / "elsewhere" / "real.json", "first");
         set_times(dir / "elsewhere" / "real.json", 1'700'000'000, 100);
         std::filesystem::create_symlink(dir / "elsewhere" / "real.json", file);
       }},
      {"a second name in another folder written through",
       [](const auto& dir, const auto&) {
         write_file(dir / "elsewhere" / "second.json", "other");
         set_times(dir / "elsewhere" / "second.json", 1'700'000'000, 100);
       },
       [](const auto& dir, const auto& file) {
         write_file(file, "first");
         set_times(file, 1'700'000'000, 100);
         std::filesystem::create_directories(dir / "elsewhere");
         std::filesystem::create_hard_link(file, dir / "elsewhere" / "second.json");
       }},
      {"its folder removed and made again",
       [](const auto&, const auto& file) {
         std::filesystem::remove_all(file.parent_path());
         std::filesystem::create_directories(file.parent_path());
         write_file(file, "other");
         set_times(file, 1'700'000'000, 100);
       },
       plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path folder = dir / "data";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "agents.json";
    FileCache<std::string> cache{[this] { return clock_; }};
    int reads = 0;
    const auto get = [&] {
      return cache.get(file, [&](const std::filesystem::path& path) {
        ++reads;
        auto text = read_file_text(path);
        return text ? *text : std::string("<missing>");
      });
    };
    c.setup(dir.path(), file);
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(reads, 1);
    c.change(dir.path(), file);
    const std::string expected = std::filesystem::exists(file) ? "other" : "<missing>";
    EXPECT_EQ(get(), expected);
    EXPECT_EQ(reads, 2);
  }
}

// A file that changed a moment ago is kept once it was read: any later
// change would be reported, so its times need not be safely in the past.
TEST_F(WatchedFileCacheTest, AJustChangedFileIsReadOnceWhileNothingIsReported) {
  write_file(path_, "one");
  clock_ = real_time_now();
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(get(), "one");
  EXPECT_EQ(reads_, 1);
  write_file(path_, "two");
  EXPECT_EQ(get(), "two");
  EXPECT_EQ(reads_, 2);
}

// More folders than are watched at once: the ones let go fall back on
// their stamps and are watched again on their next use.
TEST(FileCacheWatches, ManyFoldersEachSeeTheirChanges) {
  std::vector<TempDir> dirs(40);
  FileCache<std::string> cache;
  const auto get = [&](const TempDir& dir) {
    return cache.get(dir / "roots.json", [](const std::filesystem::path& path) {
      auto text = read_file_text(path);
      return text ? *text : std::string("<missing>");
    });
  };
  for (const TempDir& dir : dirs) EXPECT_EQ(get(dir), "<missing>");
  for (std::size_t i = 0; i < dirs.size(); ++i) write_file(dirs[i] / "roots.json", std::to_string(i));
  for (std::size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ(get(dirs[i]), std::to_string(i));
}

}  // namespace
}  // namespace korva
