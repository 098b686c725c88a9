#pragma once
// Small files the service consults on every request (agents.json,
// roots.json) kept in memory as what was made of them, and read again only
// when the file changed on disk. A person edits these files by hand, and the
// edit must count from the next request on; what stat says about a file (its
// device and inode, size, and change and modification times to the
// nanosecond) tells whether it changed, at the cost of one system call
// instead of a read and a parse.
//
// A file changed twice within one tick of the file system's clock can show
// the same times after both changes. A file whose times are that close to
// the moment it was read is therefore not trusted: it is read again on every
// use until its times are safely in the past.
//
// Where the kernel can watch the file's folder (inotify), not even the stat
// is needed: the kernel queues a report of every change to an entry of the
// folder before the call that made it returns, so a file about which nothing
// was reported since it was read is unchanged, whatever its times. Each use
// then costs one read of the report queue, which is empty almost always.
// The stamp stays the check for a file the watch cannot vouch for: a
// symbolic link, a file with other hard links, a folder that cannot be
// watched, and after the kernel dropped reports or the watch.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace korva {

// What stat says about a path, following symbolic links.
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the path; a missing file (or a missing folder on the way) is
// a stamp of its own. None when stat fails for any other reason, which
// leaves nothing to compare.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The system clock as stat's times count, for the trust rule above.
struct timespec real_time_now();

// How close to the reading a file's times may be before it is not trusted:
// far more than any file system's clock tick.
inline constexpr std::int64_t kFileCacheTrustMarginNs = 1'000'000'000;

// True when a file with this stamp, read at `read_at`, may be taken from the
// cache while its stamp stays the same.
bool file_stamp_trusted(const FileStamp& stamp, const struct timespec& read_at);

// Where the kernel's reports on a file stand: `changes` counts the reports
// of changes to the folder entry of that name (made, removed, renamed away
// or onto, written and closed, attributes or links changed) since the folder
// was first watched; `epoch` counts the times reports may have been lost
// (the queue ran over, the folder itself went, was moved or unmounted), and
// a new epoch counts as a change of every file.
struct WatchMark {
  std::uint64_t epoch = 0;
  std::uint64_t changes = 0;

  friend bool operator==(const WatchMark&, const WatchMark&) = default;
};

// Takes in every report queued so far and gives the mark of the file at
// `path`, setting a watch on its folder first if there is none (a mark
// taken before a change always differs from one taken after it). None when
// the folder cannot be watched. One queue serves the whole process; at most
// a handful of folders are watched at once.
std::optional<WatchMark> folder_watch_mark(const std::filesystem::path& path);

// Whether the watch on its folder speaks for the file at `path`: it is
// missing, or a regular file with no other name (lstat, so a symbolic link
// does not qualify: a change to what it points to is reported elsewhere).
bool watch_speaks_for(const std::filesystem::path& path);

// How a FileCache tells that a file is unchanged.
enum class FileCacheCheck {
  WatchThenStamp,  // the folder's watch where it speaks for the file, else the stamp
  StampOnly,       // the stamp on every use
};

// Values made from files, one per path, each read again when its file
// changes. Safe to use from several threads.
template <class T>
class FileCache {
 public:
  using Clock = std::function<struct timespec()>;

  // Tests give a clock of their own to decide what counts as recent.
  explicit FileCache(Clock clock = real_time_now, FileCacheCheck check = FileCacheCheck::WatchThenStamp)
      : clock_(std::move(clock)), check_(check) {}

  // The value `load` makes of the file at `path`, from the cache when the
  // file is unchanged since it was loaded.
  template <class Load>
  T get(const std::filesystem::path& path, Load&& load) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reports are taken in before anything is read: a change after
    // this point leaves a report for the next use.
    const std::optional<WatchMark> mark =
        check_ == FileCacheCheck::WatchThenStamp ? folder_watch_mark(path) : std::nullopt;
    auto it = entries_.find(path);
    if (mark && it != entries_.end() && it->second.mark == mark) return it->second.value;
    // Times and stamp are taken before the read: a change after them shows
    // in the next stamp.
    const struct timespec read_at = clock_();
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return load(path);
    const std::optional<WatchMark> kept_mark = mark && watch_speaks_for(path) ? mark : std::nullopt;
    if (it != entries_.end() && it->second.trusted && it->second.stamp == *stamp) {
      it->second.mark = kept_mark;
      return it->second.value;
    }
    T value = load(path);
    // Only a handful of paths are ever asked about; a process that asks
    // about many (tests with a folder each) starts over instead of growing.
    if (it == entries_.end() && entries_.size() >= kMaxPaths) entries_.clear();
    entries_.insert_or_assign(path, Entry{*stamp, file_stamp_trusted(*stamp, read_at), kept_mark, value});
    return value;
  }

 private:
  static constexpr std::size_t kMaxPaths = 16;
  struct Entry {
    FileStamp stamp;
    bool trusted = false;
    // The reports' mark when the value was made, if the watch speaks for
    // the file; while it stays the same the file is unchanged.
    std::optional<WatchMark> mark;
    T value;
  };
  // Paths are told apart by their text: comparing them part by part costs
  // more on every use, and two spellings of one file only cost a second
  // entry.
  struct ByText {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
      return a.native() < b.native();
    }
  };
  Clock clock_;
  FileCacheCheck check_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry, ByText> entries_;
};

}  // namespace korva
