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

// The names of the working folder, listed when first needed.
struct Listing {
  std::string folder;  // with no trailing '/'
  bool asked = false;  // listed, or found not to be listable
  bool usable = false;
  std::unordered_set<std::string> names;
};

struct Kept {
  unsigned held = 0;
  Listing listing;
  std::unordered_map<std::string, StatAnswer> lstats;
  std::unordered_map<std::string, StatAnswer> stats;
  std::unordered_map<std::string, RealAnswer> reals;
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

// Lists the working folder once; a folder too large, not listable or on
// another kind of file system is not used.
void list_working_folder(Listing& listing) {
  listing.asked = true;
  ++kept.made;
  constexpr std::size_t kMaxNames = 4096;
  const int fd = ::open(listing.folder.empty() ? "/" : listing.folder.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (!names_are_bytes(fd)) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  bool complete = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (listing.names.size() >= kMaxNames) {
      complete = false;
      break;
    }
    listing.names.emplace(entry->d_name);
    errno = 0;
  }
  if (errno != 0) complete = false;
  ::closedir(dir);
  listing.usable = complete;
  if (!complete) listing.names.clear();
}

// True when the listing of the working folder shows that the path (a name
// right inside it) is not there.
bool listed_as_missing(const std::string& path) {
  Listing& listing = kept.listing;
  if (kept.held == 0 || listing.folder.empty() || path.size() <= listing.folder.size() + 1 ||
      !path.starts_with(listing.folder) || path[listing.folder.size()] != '/') {
    return false;
  }
  const std::string_view name = std::string_view(path).substr(listing.folder.size() + 1);
  if (name.size() > NAME_MAX || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return false;
  }
  if (!listing.asked) list_working_folder(listing);
  return listing.usable && !listing.names.contains(std::string(name));
}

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
  if (listed_as_missing(path)) {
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

}  // namespace

bool probe_lstat(const std::string& path, struct stat& st) {
  // A path with no entry at all has none for stat either: both answers
  // follow from one call.
  const bool ok = stat_kept(kept.lstats, path, st, ::lstat);
  if (!ok && kept.held > 0 && errno == ENOENT) kept.stats.try_emplace(path, StatAnswer{false, ENOENT, {}});
  return ok;
}

bool probe_stat(const std::string& path, struct stat& st) { return stat_kept(kept.stats, path, st, ::stat); }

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

std::optional<std::string> probe_real_path(const std::string& path) {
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
  ++kept.made;
  RealAnswer answer;
  char buffer[PATH_MAX];
  if (path.size() < PATH_MAX && ::realpath(path.c_str(), buffer) != nullptr) {
    answer.real = std::string(buffer);
  } else {
    answer.error = path.size() < PATH_MAX ? errno : ENAMETOOLONG;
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
    kept.listing = Listing{};
  }
}

unsigned long long path_probes_made() { return kept.made; }

}  // namespace korva
