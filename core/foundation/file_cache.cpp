#include "core/foundation/file_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace korva {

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
