#include "core/action/path_probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace korva {
namespace {

struct StatAnswer {
  bool ok = false;
  int error = 0;
  struct stat st {};
};

struct RealAnswer {
  std::optional<std::string> real;
  int error = 0;
};

using Names = std::unordered_set<std::string>;

// The names of the working folder, listed when first needed.
struct Listing {
  std::string folder;  // with no trailing '/'
  bool asked = false;  // listed, or found not to be listable
  bool usable = false;
  bool gone = false;  // the folder itself is not there, so nothing is in it
  std::shared_ptr<const Names> names;
};

// The last complete listing of a folder, kept from one reading to the next.
// A folder's entries cannot change without its change time (and its
// modification time) moving on, so the same folder with the same times
// holds the same names. Times that were still the current second when it
// was listed are not trusted: the file system's clock is coarse, and a
// change made right after the listing may carry the same time.
struct KeptListing {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};
  off_t size = 0;
  nlink_t links = 0;
  std::shared_ptr<const Names> names;
};

struct Kept {
  unsigned held = 0;
  Listing listing;
  KeptListing last;
  std::unordered_map<std::string, StatAnswer> lstats;
  std::unordered_map<std::string, StatAnswer> stats;
  std::unordered_map<std::string, RealAnswer> reals;
  std::unordered_map<std::string, RealAnswer> links;  // readlink's answers
  unsigned long long made = 0;
};

thread_local Kept kept;

// File systems that tell every two names apart by their bytes (no case
// folding, no normalising). ext4 folds case in folders that ask for it,
// which is looked at on the folder itself.
bool names_are_bytes(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr long kExt4 = 0xEF53;
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kTmpfs = 0x01021994;
  const long type = static_cast<long>(fs.f_type);
  if (type == kXfs || type == kBtrfs || type == kTmpfs) return true;
  if (type != kExt4) return false;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
#ifdef FS_CASEFOLD_FL
  if ((flags & FS_CASEFOLD_FL) != 0) return false;
#else
  if ((flags & 0x40000000) != 0) return false;
#endif
  return true;
}

bool listed_as_missing(const std::string& path);

template <class Call>
bool stat_kept(std::unordered_map<std::string, StatAnswer>& answers, const std::string& path, struct stat& st,
               Call&& call) {
  if (kept.held > 0) {
    if (auto it = answers.find(path); it != answers.end()) {
      if (!it->second.ok) {
        errno = it->second.error;
        return false;
      }
      st = it->second.st;
      return true;
    }
  }
  StatAnswer answer;
  if (kept.held > 0 && listed_as_missing(path)) {
    answer.error = ENOENT;
    answers.emplace(path, answer);
    errno = ENOENT;
    return false;
  }
  ++kept.made;
  answer.ok = call(path.c_str(), &answer.st) == 0;
  answer.error = answer.ok ? 0 : errno;
  if (answer.ok) st = answer.st;
  if (kept.held > 0) answers.emplace(path, answer);
  errno = answer.error;
  return answer.ok;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_folder(const KeptListing& last, const struct stat& st) {
  return last.names && last.device == st.st_dev && last.inode == st.st_ino && same_time(last.modified, st.st_mtim) &&
         same_time(last.changed, st.st_ctim) && last.size == st.st_size && last.links == st.st_nlink;
}

// Lists the working folder once; a folder too large, not listable or on
// another kind of file system is not used. The folder unchanged since the
// last reading listed it is answered from that listing with one look-up.
void list_working_folder(Listing& listing) {
  listing.asked = true;
  ++kept.made;
  const char* folder = listing.folder.empty() ? "/" : listing.folder.c_str();
  const auto missing = [&listing](int error) {
    if (error == ENOENT) listing.gone = true;
  };
  struct stat seen {};
  if (kept.last.names) {
    // The folder's own entry, kept for the walks of the reading's paths
    // that pass through it; followed only when it is a link.
    if (!stat_kept(kept.lstats, listing.folder, seen, ::lstat) ||
        (S_ISLNK(seen.st_mode) && !stat_kept(kept.stats, listing.folder, seen, ::stat))) {
      missing(errno);
      return;
    }
    if (S_ISDIR(seen.st_mode) && same_folder(kept.last, seen)) {
      listing.names = kept.last.names;
      listing.usable = true;
      return;
    }
  }
  constexpr std::size_t kMaxNames = 4096;
  struct timespec listed_at {};
  (void)::clock_gettime(CLOCK_REALTIME, &listed_at);
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing(errno);
    return;
  }
  if (::fstat(fd, &seen) != 0 || !names_are_bytes(fd)) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  auto names = std::make_shared<Names>();
  bool complete = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (names->size() >= kMaxNames) {
      complete = false;
      break;
    }
    names->emplace(entry->d_name);
    errno = 0;
  }
  if (errno != 0) complete = false;
  ::closedir(dir);
  if (!complete) return;
  listing.usable = true;
  listing.names = names;
  // Kept for the next reading only when both times are a full second
  // older than the listing.
  const auto settled = [&](const struct timespec& t) { return t.tv_sec + 1 < listed_at.tv_sec; };
  if (settled(seen.st_mtim) && settled(seen.st_ctim)) {
    kept.last = KeptListing{seen.st_dev, seen.st_ino, seen.st_mtim, seen.st_ctim, seen.st_size, seen.st_nlink, names};
  } else {
    kept.last = KeptListing{};
  }
}

// True when the listing of the working folder shows that the path (a name
// right inside it, or anything below such a name) is not there.
bool listed_as_missing(const std::string& path) {
  Listing& listing = kept.listing;
  if (kept.held == 0 || listing.folder.empty() || path.size() <= listing.folder.size() + 1 ||
      !path.starts_with(listing.folder) || path[listing.folder.size()] != '/') {
    return false;
  }
  std::string_view name = std::string_view(path).substr(listing.folder.size() + 1);
  name = name.substr(0, name.find('/'));
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
  if (!listing.asked) list_working_folder(listing);
  return listing.gone || (listing.usable && !listing.names->contains(std::string(name)));
}

}  // namespace

bool probe_lstat(const std::string& path, struct stat& st) {
  // A path with no entry at all has none for stat either: both answers
  // follow from one call.
  const bool ok = stat_kept(kept.lstats, path, st, ::lstat);
  if (!ok && kept.held > 0 && errno == ENOENT) kept.stats.try_emplace(path, StatAnswer{false, ENOENT, {}});
  return ok;
}

bool probe_stat(const std::string& path, struct stat& st) {
  // An entry that is not a link is what following it finds.
  if (kept.held > 0 && !kept.stats.contains(path)) {
    if (auto it = kept.lstats.find(path); it != kept.lstats.end() && it->second.ok && !S_ISLNK(it->second.st.st_mode)) {
      kept.stats.emplace(path, it->second);
      st = it->second.st;
      return true;
    }
  }
  return stat_kept(kept.stats, path, st, ::stat);
}

// Whether a look-up already kept found no entry for the path or a folder
// on its way: realpath then fails the same way.
bool known_missing(const std::string& path) {
  for (const auto* answers : {&kept.lstats, &kept.stats}) {
    if (auto it = answers->find(path); it != answers->end() && !it->second.ok && it->second.error == ENOENT) {
      return true;
    }
  }
  return false;
}

namespace {

// The target of a link, kept while held.
std::optional<std::string> link_target(const std::string& path, int& error) {
  if (auto it = kept.links.find(path); it != kept.links.end()) {
    error = it->second.error;
    return it->second.real;
  }
  ++kept.made;
  RealAnswer answer;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
    answer.real = std::string(buffer, static_cast<std::size_t>(n));
  } else {
    answer.error = n < 0 ? errno : ENAMETOOLONG;
  }
  kept.links.emplace(path, answer);
  error = answer.error;
  return answer.real;
}

// realpath of an absolute path as the C library finds it, one name at a
// time, each name looked up through the kept answers: the names a reading's
// paths share (the working folder and the folders above it) are asked once
// for all of them, where realpath reads every name of every path again.
RealAnswer walk_real_path(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel follows
  RealAnswer answer;
  std::string todo = path;
  std::size_t at = 0;
  std::string out;  // the real path so far; empty for the root
  int links = 0;
  while (at < todo.size()) {
    while (at < todo.size() && todo[at] == '/') ++at;
    if (at >= todo.size()) break;
    std::size_t end = todo.find('/', at);
    if (end == std::string::npos) end = todo.size();
    const std::string_view name(todo.data() + at, end - at);
    at = end;
    if (name == ".") continue;
    if (name == "..") {
      const std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string candidate = out;
    candidate.push_back('/');
    candidate.append(name);
    if (candidate.size() >= PATH_MAX) {
      answer.error = ENAMETOOLONG;
      return answer;
    }
    struct stat st {};
    if (!probe_lstat(candidate, st)) {
      answer.error = errno;
      return answer;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        answer.error = ELOOP;
        return answer;
      }
      int error = 0;
      const std::optional<std::string> target = link_target(candidate, error);
      if (!target) {
        answer.error = error;
        return answer;
      }
      todo = *target + todo.substr(at);
      at = 0;
      if (target->starts_with('/')) out.clear();
      continue;
    }
    // A name that is not a folder ends the path: anything after it, even
    // a slash alone, is refused as the C library refuses it.
    if (!S_ISDIR(st.st_mode) && at < todo.size()) {
      answer.error = ENOTDIR;
      return answer;
    }
    out = std::move(candidate);
  }
  answer.real = out.empty() ? std::string("/") : out;
  return answer;
}

}  // namespace

std::optional<std::string> probe_real_path(const std::string& path) {
  RealAnswer answer;
  if (kept.held > 0) {
    if (auto it = kept.reals.find(path); it != kept.reals.end()) {
      if (!it->second.real) errno = it->second.error;
      return it->second.real;
    }
    if (known_missing(path) || listed_as_missing(path)) {
      errno = ENOENT;
      return std::nullopt;
    }
  }
  if (kept.held > 0 && path.starts_with('/') && path.size() < PATH_MAX) {
    answer = walk_real_path(path);
  } else {
    ++kept.made;
    char buffer[PATH_MAX];
    if (path.size() < PATH_MAX && ::realpath(path.c_str(), buffer) != nullptr) {
      answer.real = std::string(buffer);
    } else {
      answer.error = path.size() < PATH_MAX ? errno : ENAMETOOLONG;
    }
  }
  if (kept.held > 0) kept.reals.emplace(path, answer);
  if (!answer.real) errno = answer.error;
  return answer.real;
}

PathProbesHeld::PathProbesHeld(const std::optional<std::string>& working_folder) {
  if (++kept.held == 1 && working_folder && working_folder->starts_with('/')) {
    std::string folder = *working_folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The root's names are below "/", which the test above does not take.
    if (folder != "/") kept.listing.folder = std::move(folder);
  }
}

PathProbesHeld::~PathProbesHeld() {
  if (--kept.held == 0) {
    kept.lstats.clear();
    kept.stats.clear();
    kept.reals.clear();
    kept.links.clear();
    kept.listing = Listing{};
  }
}

unsigned long long path_probes_made() { return kept.made; }

}  // namespace korva
