#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/consequence_parts.hpp"
#include "core/action/shell/path_words.hpp"
#include "core/action/shell/words.hpp"
#include "core/foundation/shared_helpers.hpp"

// Commands that read whole folders (archivers, recursive copies and
// searches): whether what they read reaches this system's own folders or
// the folders that hold keys.

namespace korva::tool_parts {
namespace {

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Whether a link below the folder (not through another link) leads into
// one of this system's own places or to a folder that holds one: a reader
// that follows links takes them along. A folder too large to walk within
// the bound may hold such a link and counts.
bool links_lead_into_own(const std::string& folder) {
  constexpr std::size_t kMaxEntries = 50000;
  std::error_code ec;
  const auto reaches = [](const std::filesystem::path& link) {
    char buffer[PATH_MAX];
    return ::realpath(link.c_str(), buffer) != nullptr && holds_own_folder(path_key(buffer));
  };
  const std::filesystem::path start(folder);
  if (std::filesystem::is_symlink(start, ec) && reaches(start)) return true;
  if (!std::filesystem::is_directory(start, ec)) return false;
  std::size_t seen = 0;
  for (std::filesystem::recursive_directory_iterator it(start, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxEntries) return true;
    if (it->is_symlink(ec) && reaches(it->path())) return true;
  }
  return false;
}

}  // namespace

// Whether a path word read by a command that descends into folders may be
// one of this system's own folders or a folder above one: by its written
// form with the home folder put in, read from the working folder and from
// every folder a change went to, and by its real path. A word with
// wildcards counts by the folder its pattern starts in. A relative word
// after a folder change the text cannot follow may be anywhere, and
// counts.
// With `secrets`, the same for the folders that hold keys and credentials:
// whether the word may be the home folder, a folder above it, or a folder
// with a secret folder or credential file at its usual place inside.
// With `links`, whether a link below the folder it names leads into one of
// this system's own folders.
bool may_hold_own_folder(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                         std::span<const std::string> extra_bases, bool secrets, bool links) {
  std::string w = home_spelled_as_tilde(unquote_word(word));
  if (w.empty()) return false;
  if (w.find_first_of("$`") != std::string::npos) {
    // A variable may stand for any folder; only where the text before it
    // already lies inside or above an own folder does this matter.
    w.resize(w.find_first_of("$`"));
    const std::size_t slash = w.rfind('/');
    w = slash == std::string::npos ? std::string(".") : w.substr(0, slash + 1);
  }
  if (has_wildcard(w)) {
    const std::size_t first = w.find_first_of("*?[");
    const std::size_t slash = w.rfind('/', first);
    w = slash == std::string::npos ? std::string(".") : w.substr(0, slash + 1);
  }
  std::vector<std::string> paths;
  if (w == "~" || w.starts_with("~/")) {
    const std::optional<std::string> home = home_of(context);
    if (!home) return false;
    paths.push_back(*home + w.substr(1));
  } else if (w.starts_with('~')) {
    return true;  // another user's home folder may hold the data folder
  } else if (relative_path_word(w)) {
    if (folders.unknown) return true;
    const std::optional<std::string> cwd = cwd_of(context);
    if (cwd) paths.push_back(*cwd + "/" + w);
    for (const std::string& folder : folders.known) paths.push_back(folder + "/" + w);
    for (const std::string& folder : extra_bases) paths.push_back(folder + "/" + w);
  } else {
    paths.push_back(w);
  }
  for (const std::string& path : paths) {
    if (links) {
      if (links_lead_into_own(path)) return true;
      continue;
    }
    if (secrets) {
      if (search_reaches_secret_folder(path, context)) return true;
      continue;
    }
    if (holds_own_folder(path_key(path))) return true;
    if (const std::optional<std::string> real = probe_real_path(path); real && holds_own_folder(path_key(*real))) {
      return true;
    }
  }
  return false;
}

namespace {

// A short option cluster ("-rn") holding one of the letters.
bool cluster_has(std::string_view word, std::string_view letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  return word.substr(1).find_first_of(letters) != std::string_view::npos;
}

}  // namespace

// Whether the command reads whole folders with their contents (archivers,
// recursive copies and searches). Listing names (ls, find, du) is not
// reading contents.
bool reads_folders_recursively(std::string_view name, std::span<const std::string> words, std::size_t at) {
  if (in_list(name, {"rg", "ag", "ack", "rgrep", "rsync", "mv"})) return true;
  const auto any_word = [&](auto&& test) {
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (test(std::string_view(words[j]), j)) return true;
    }
    return false;
  };
  if (in_list(name, {"tar", "bsdtar", "gtar"})) {
    // The first word may be the old form of the options, without '-'.
    if (at + 1 < words.size() && !words[at + 1].starts_with('-') &&
        std::string_view(words[at + 1]).find_first_of("cru") != std::string_view::npos) {
      return true;
    }
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "cruA") || w == "--create" || w == "--append" || w == "--update" ||
             w == "--concatenate";
    });
  }
  if (name == "zip") {
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "rR") || w.starts_with("--recurse");
    });
  }
  if (in_list(name, {"7z", "7za", "7zr", "7zz"})) {
    const std::size_t sub = next_non_switch(words, at + 1);
    return sub < words.size() && (words[sub] == "a" || words[sub] == "u");
  }
  if (name == "cp") {
    return any_word([](std::string_view w, std::size_t) {
      return cluster_has(w, "rRa") || w == "--recursive" || w == "--archive";
    });
  }
  if (name == "scp") {
    return any_word([](std::string_view w, std::size_t) { return cluster_has(w, "r"); });
  }
  if (name == "git") {
    const std::size_t sub = git_subcommand_index(words, at);
    return sub < words.size() && words[sub] == "grep";
  }
  if (in_list(name, {"grep", "egrep", "fgrep", "zgrep"})) {
    return any_word([&](std::string_view w, std::size_t j) {
      if (cluster_has(w, "rR") || w == "--recursive" || w == "--dereference-recursive" ||
          w == "--directories=recurse" || w == "-drecurse") {
        return true;
      }
      return (w == "-d" || w == "--directories") && j + 1 < words.size() && words[j + 1] == "recurse";
    });
  }
  return false;
}

// Whether a command that reads whole folders follows the links it meets
// inside them, reading what they lead to: grep -R, rg -L, ag -f, tar h,
// zip (unless told to store links), cp -L, rsync -L, scp -r and 7z.
bool follows_links(std::string_view name, std::span<const std::string> words, std::size_t at) {
  const auto any_word = [&](auto&& test) {
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (test(std::string_view(words[j]))) return true;
    }
    return false;
  };
  if (in_list(name, {"grep", "egrep", "fgrep", "zgrep", "rgrep"})) {
    return any_word([](std::string_view w) { return cluster_has(w, "R") || w == "--dereference-recursive"; });
  }
  if (name == "rg") return any_word([](std::string_view w) { return cluster_has(w, "L") || w == "--follow"; });
  if (name == "ag") return any_word([](std::string_view w) { return cluster_has(w, "f") || w == "--follow"; });
  if (in_list(name, {"tar", "bsdtar", "gtar"})) {
    if (at + 1 < words.size() && !words[at + 1].starts_with('-') && words[at + 1].find('h') != std::string::npos) {
      return true;
    }
    return any_word([](std::string_view w) { return cluster_has(w, "hL") || w == "--dereference"; });
  }
  if (name == "zip") return !any_word([](std::string_view w) { return cluster_has(w, "y") || w == "--symlinks"; });
  if (name == "cp") return any_word([](std::string_view w) { return cluster_has(w, "L") || w == "--dereference"; });
  if (name == "rsync") {
    return any_word([](std::string_view w) {
      return cluster_has(w, "Lk") || w == "--copy-links" || w == "--copy-unsafe-links" || w == "--copy-dirlinks";
    });
  }
  if (name == "scp") return true;
  if (in_list(name, {"7z", "7za", "7zr", "7zz"})) return !any_word([](std::string_view w) { return w == "-snl"; });
  return false;
}

// Whether a find on the line follows links (-L, -follow).
bool line_finds_through_links(std::span<const std::string> simple) {
  for (const std::string& command : simple) {
    const std::vector<std::string> words = shell_words(command);
    const std::size_t at = command_index(words);
    if (at >= words.size() || command_name(words[at]) != "find") continue;
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      if (words[j] == "-L" || words[j] == "-follow") return true;
    }
  }
  return false;
}

namespace {

// Whether a recursive reader takes its folder from the working folder when
// no path is given.
bool searches_here_without_paths(std::string_view name) {
  return in_list(name, {"rg", "ag", "ack", "rgrep", "grep", "egrep", "fgrep", "zgrep", "git"});
}

}  // namespace

// Whether a recursive read of the simple command reaches this system's own
// folders.
bool recursive_read_reaches_own(std::string_view name, std::span<const std::string> words, std::size_t at,
                                const RunFolders& folders, const ScopeContext& context, bool secrets,
                                bool links) {
  std::vector<std::string> bases;  // tar -C: later relative words are read there
  std::size_t operands = 0;
  for (std::size_t j = at + 1; j < words.size(); ++j) {
    std::string_view w = words[j];
    if (in_list(name, {"tar", "bsdtar", "gtar"})) {
      std::string_view folder;
      if ((w == "-C" || w == "--directory") && j + 1 < words.size()) {
        folder = words[j + 1];
      } else if (w.starts_with("--directory=")) {
        folder = w.substr(12);
      } else if (w.starts_with("-C") && w.size() > 2) {
        folder = w.substr(2);
      }
      if (!folder.empty()) {
        if (may_hold_own_folder(folder, folders, context, {}, secrets, links)) return true;
        const std::optional<std::string> cwd = cwd_of(context);
        if (const auto reached = folder_reached(cwd.value_or(""), folder, context)) bases.push_back(*reached);
      }
    }
    if (const std::size_t eq = w.find('='); w.starts_with("--") && eq != std::string_view::npos) {
      if (may_hold_own_folder(w.substr(eq + 1), folders, context, bases, secrets, links)) return true;
      continue;
    }
    if (is_option(w)) continue;
    ++operands;
    // scp and rsync name remote places as host:path; the local part is
    // what is read here.
    if (may_hold_own_folder(w, folders, context, bases, secrets, links)) return true;
  }
  // git grep searches its working folder whatever paths it is given.
  if (searches_here_without_paths(name) && (operands <= 1 || name == "git")) {
    if (may_hold_own_folder(".", folders, context, bases, secrets, links)) return true;
  }
  return false;
}

}  // namespace korva::tool_parts
