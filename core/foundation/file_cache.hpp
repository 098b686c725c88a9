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

// Values made from files, one per path, each read again when its file's
// stamp changes. Safe to use from several threads.
template <class T>
class FileCache {
 public:
  using Clock = std::function<struct timespec()>;

  // Tests give a clock of their own to decide what counts as recent.
  explicit FileCache(Clock clock = real_time_now) : clock_(std::move(clock)) {}

  // The value `load` makes of the file at `path`, from the cache when the
  // file is unchanged since it was loaded.
  template <class Load>
  T get(const std::filesystem::path& path, Load&& load) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Times and stamp are taken before the read: a change after them shows
    // in the next stamp.
    const struct timespec read_at = clock_();
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return load(path);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.trusted && it->second.stamp == *stamp) return it->second.value;
    T value = load(path);
    // Only a handful of paths are ever asked about; a process that asks
    // about many (tests with a folder each) starts over instead of growing.
    if (it == entries_.end() && entries_.size() >= kMaxPaths) entries_.clear();
    entries_.insert_or_assign(path, Entry{*stamp, file_stamp_trusted(*stamp, read_at), value});
    return value;
  }

 private:
  static constexpr std::size_t kMaxPaths = 16;
  struct Entry {
    FileStamp stamp;
    bool trusted = false;
    T value;
  };
  Clock clock_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace korva
