#include "core/foundation/file_cache.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace korva {

namespace {

// What makes an entry of a watched folder another file: made, removed,
// renamed away or onto, written and closed, attributes or links changed.
// Writes without a close are left out: the databases beside these files are
// written all the time through handles that stay open, and their reports
// would only fill the queue; a file that is still being written is not
// ready to be read anyway.
constexpr std::uint32_t kEntryChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
// What ends the watch on the folder itself.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The process's one report queue and the folders it watches. The few files
// asked about are counted by name; reports on other entries (the
// databases' journals) are read and dropped.
class FolderWatches {
 public:
  std::optional<WatchMark> mark(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
      if (failed_) return std::nullopt;
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) {
        failed_ = true;
        return std::nullopt;
      }
    }
    take_in_reports();
    if (fd_ < 0) return std::nullopt;
    // The same few paths are asked about on every use: the last one's
    // folder and name are kept rather than taken apart again.
    if (!split_ || path.native() != split_path_) {
      split_path_ = path.native();
      split_folder_ = path.parent_path().string();
      split_name_ = path.filename().string();
      split_ = true;
    }
    const std::string& folder = split_folder_;
    const std::string& name = split_name_;
    if (folder.empty() || name.empty()) return std::nullopt;
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
      if (folders_.size() >= kMaxFolders) forget_all();
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), kEntryChanges | kFolderGone | IN_ONLYDIR);
      if (wd < 0) return std::nullopt;
      // The kernel gives the same number for a folder it already watches
      // (reached by another spelling); one record per number is kept.
      for (auto other = folders_.begin(); other != folders_.end(); ++other) {
        if (other->second.wd == wd) {
          folders_.erase(other);
          break;
        }
      }
      it = folders_.emplace(folder, Folder{wd, {}}).first;
    }
    return WatchMark{epoch_, it->second.changes[name]};
  }

 private:
  static constexpr std::size_t kMaxFolders = 16;
  struct Folder {
    int wd = -1;
    std::map<std::string, std::uint64_t> changes;
  };

  void take_in_reports() {
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // The queue cannot be read: what it held is lost, so everything
        // counts as changed, and the stamps decide from here on.
        ++epoch_;
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
        folders_.clear();
        return;
      }
      for (std::size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<std::size_t>(n);) {
        struct inotify_event event {};
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        const std::size_t room = static_cast<std::size_t>(n) - at - sizeof event;
        const std::size_t length = event.len <= room ? event.len : room;
        at += sizeof event + event.len;
        take_in(event, std::string(name, ::strnlen(name, length)));
      }
    }
  }

  void take_in(const struct inotify_event& event, const std::string& name) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      ++epoch_;
      return;
    }
    auto folder = folders_.end();
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->second.wd == event.wd) folder = it;
    }
    if ((event.mask & kFolderGone) != 0) {
      // The folder's watch ended or no longer follows its path: every file
      // in it counts as changed, and the next use watches the path anew.
      ++epoch_;
      if (folder != folders_.end()) {
        if ((event.mask & IN_IGNORED) == 0) ::inotify_rm_watch(fd_, folder->second.wd);
        folders_.erase(folder);
      }
      return;
    }
    if (folder == folders_.end() || name.empty()) return;
    if (auto counted = folder->second.changes.find(name); counted != folder->second.changes.end()) ++counted->second;
  }

  void forget_all() {
    for (const auto& [path, folder] : folders_) ::inotify_rm_watch(fd_, folder.wd);
    folders_.clear();
    ++epoch_;
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool failed_ = false;
  std::uint64_t epoch_ = 0;
  std::map<std::string, Folder> folders_;
  // The path last asked about, split into its folder and name.
  bool split_ = false;
  std::string split_path_;
  std::string split_folder_;
  std::string split_name_;
};

}  // namespace

std::optional<WatchMark> folder_watch_mark(const std::filesystem::path& path) {
  static FolderWatches watches;
  return watches.mark(path);
}

bool watch_speaks_for(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.exists = true;
  stamp.dev = static_cast<std::uint64_t>(st.st_dev);
  stamp.ino = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp.ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  stamp.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return stamp;
}

struct timespec real_time_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool file_stamp_trusted(const FileStamp& stamp, const struct timespec& read_at) {
  // A missing file has no times: any file that appears gives a new stamp.
  if (!stamp.exists) return true;
  const auto ns = [](std::int64_t sec, std::int64_t nsec) {
    return static_cast<__int128>(sec) * 1'000'000'000 + nsec;
  };
  const __int128 limit = ns(read_at.tv_sec, read_at.tv_nsec) - kFileCacheTrustMarginNs;
  // The change time is the one nobody can set; the modification time is
  // checked too, so a file stamped in the future is never trusted.
  return ns(stamp.ctime_sec, stamp.ctime_nsec) < limit && ns(stamp.mtime_sec, stamp.mtime_nsec) < limit;
}

}  // namespace korva
