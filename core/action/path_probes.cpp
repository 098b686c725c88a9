#include "core/action/path_probes.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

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

struct Kept {
  unsigned held = 0;
  std::unordered_map<std::string, StatAnswer> lstats;
  std::unordered_map<std::string, StatAnswer> stats;
  std::unordered_map<std::string, RealAnswer> reals;
  unsigned long long made = 0;
};

thread_local Kept kept;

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
  ++kept.made;
  StatAnswer answer;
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
    if (known_missing(path)) {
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

PathProbesHeld::PathProbesHeld() { ++kept.held; }

PathProbesHeld::~PathProbesHeld() {
  if (--kept.held == 0) {
    kept.lstats.clear();
    kept.stats.clear();
    kept.reals.clear();
  }
}

unsigned long long path_probes_made() { return kept.made; }

}  // namespace korva
