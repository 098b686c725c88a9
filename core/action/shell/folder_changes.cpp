#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/consequence_parts.hpp"
#include "core/action/shell/path_words.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/platform/own_places.hpp"
#include "core/foundation/shared_helpers.hpp"

// The folders a shell command moves to (cd, pushd and the like), and how a
// relative word reads in each of them.

namespace korva::tool_parts {

using text::contains;

// $HOME and ${HOME} at the start of a path mean the home folder, as ~ does;
// path classes know ~.
std::string home_spelled_as_tilde(std::string_view word) {
  std::string_view w = text::strip_quotes(word);
  for (std::string_view home : {"$HOME", "${HOME}"}) {
    if (w.starts_with(home) && (w.size() == home.size() || w[home.size()] == '/' || w[home.size()] == '\\')) {
      return "~" + std::string(w.substr(home.size()));
    }
  }
  return std::string(w);
}

namespace {

// The text as one single-quoted shell word, so that a folder joined in front
// of a word the agent wrote is read literally.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

bool is_windows_form(std::string_view folder) {
  return folder.find('\\') != std::string_view::npos || (folder.size() > 1 && folder[1] == ':');
}

}  // namespace

// The folder a cd to `target` reaches from `current`, with '/' separators;
// none when the text cannot tell (a variable, a substitution, a wildcard,
// "-", a stack entry, another user's home).
std::optional<std::string> folder_reached(std::string_view current, std::string_view target,
                                          const ScopeContext& context) {
  const std::optional<std::string> home = home_of(context);
  if (is_windows_form(current)) {
    std::optional<std::string> out = resolve_cd_target(current, target, home);
    if (out) std::replace(out->begin(), out->end(), '\\', '/');
    return out;
  }
  const std::string t = home_spelled_as_tilde(unquote_word(target));
  if (t.empty() || t == "-" || t.starts_with('+') || t.find_first_of("$`*?[{") != std::string::npos) {
    return std::nullopt;
  }
  std::string joined;
  if (t == "~" || t.starts_with("~/")) {
    if (!home) return std::nullopt;
    joined = *home + t.substr(1);
  } else if (t.starts_with('~')) {
    // Another account's home folder: its own, or where no such account is
    // known, read as this person's, as its words are (the start-up files
    // and keys lie at the same places). Remembered folders (~-, ~+, ~2)
    // stay unknown.
    const std::size_t slash = t.find('/');
    const std::string name = t.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (name.empty() || name.front() == '-' || name.front() == '+' ||
        name.find_first_not_of("0123456789") == std::string::npos ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
            std::string::npos) {
      return std::nullopt;
    }
    const TildePrefix tilde = tilde_prefix(t, context);
    if (tilde.folder) {
      joined = *tilde.folder + tilde.rest;
    } else if (home) {
      joined = *home + tilde.rest;
    } else {
      return std::nullopt;
    }
  } else if (t.starts_with('/')) {
    joined = t;
  } else {
    if (current.empty()) return std::nullopt;
    joined = std::string(current) + "/" + t;
  }
  return normalize_parts(joined);
}

// Whether the command word changes the shell's folder; cd.. and cd/ as
// one word count.
bool changes_folder(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (std::string_view verb : {"cd", "chdir", "pushd", "popd", "set-location", "sl", "push-location", "pop-location"}) {
    if (!w.starts_with(verb)) continue;
    if (w.size() == verb.size() || w[verb.size()] == '.' || w[verb.size()] == '\\' || w[verb.size()] == '/') return true;
  }
  return false;
}

// Follows one folder change (cd, pushd and the like, with its words) from
// every folder the command may be in.
void follow_folder_change(std::span<const std::string> words, std::size_t at, bool cd_path_set,
                          const ScopeContext& context, RunFolders& folders) {
  const std::string verb = ascii_lower(words[at]);
  if (verb.starts_with("popd") || verb.starts_with("pop-location")) {
    folders.unknown = true;  // back to a folder the text may not show
    return;
  }
  std::optional<std::string> target;
  std::size_t glued = 0;  // the length of a verb that may have its target glued on (cd.., cd/)
  for (std::string_view v : {"chdir", "pushd", "cd"}) {
    if (verb.starts_with(v)) {
      glued = v.size();
      break;
    }
  }
  if (glued > 0 && glued < words[at].size()) {
    target = words[at].substr(glued);  // cd.. and cd/ as one word
  } else {
    bool options_end = false;
    for (std::size_t j = at + 1; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (!options_end && w == "--") {
        options_end = true;
        continue;
      }
      if (!options_end && is_option(w)) {
        const std::string lw = ascii_lower(w);
        if (lw == "-literalpath" || lw == "-path" || lw == "-p" || lw == "-l" || lw == "-e" || lw == "-@" ||
            lw == "-pl" || lw == "-lp") {
          continue;
        }
        folders.unknown = true;  // pushd -N, +N and options not known here
        return;
      }
      target = w;
      break;
    }
  }
  const std::optional<std::string> cwd = cwd_of(context);
  std::vector<std::string> from = folders.known;
  if (cwd) from.push_back(*cwd);
  if (!target) {
    if (const std::optional<std::string> home = home_of(context)) {
      folders.add(normalize_parts(*home));
    } else {
      folders.unknown = true;
    }
    return;
  }
  const std::string plain = unquote_word(*target);
  const bool relative = !plain.starts_with('/') && !plain.starts_with('~') && !plain.starts_with('$');
  // CDPATH makes a relative cd search other folders first.
  if (relative && (cd_path_set || folders.unknown || from.empty())) folders.unknown = true;
  for (const std::string& base : from) {
    std::optional<std::string> reached = folder_reached(base, *target, context);
    if (!reached) {
      folders.unknown = true;
      return;
    }
    // Through a link, ".." leads where the link's target is, not where the
    // text says.
    if (contains(plain, "..") && !is_windows_form(base)) {
      const std::string raw = plain.starts_with('/') ? plain : base + "/" + plain;
      char buffer[PATH_MAX];
      if (::realpath(raw.c_str(), buffer) != nullptr) folders.add(buffer);
    }
    folders.add(std::move(*reached));
    if (!relative) break;  // the same folder from every start
  }
}

// Whether a word of the command is a path relative to the folder it runs in.
bool relative_path_word(std::string_view word) {
  const std::string w = home_spelled_as_tilde(word);
  if (w.empty() || w.starts_with('/') || w.starts_with('~') || w.starts_with('$') || w.starts_with('-') ||
      w.starts_with('\\')) {
    return false;
  }
  if (w.size() > 1 && w[1] == ':') return false;
  return !contains(w, "://");
}

namespace {

// The strict ancestors of this system's own folders: the folders an
// unknown folder change could have gone to for a relative word to reach
// one of them.
std::vector<std::string> own_folder_ancestors() {
  std::vector<std::string> out;
  for (const std::string& own : own_folder_keys()) {
    std::string folder = own;
    while (true) {
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string::npos) break;
      folder.resize(slash);
      const std::string shown = folder.empty() ? "/" : folder;
      if (std::find(out.begin(), out.end(), shown) == out.end()) out.push_back(shown);
      if (folder.empty()) break;
    }
  }
  return out;
}

}  // namespace

void add_facts(PathFacts& into, const PathFacts& more) {
  into.cls = stricter_class(into.cls, more.cls);
  into.secret = into.secret || more.secret;
}

// The facts of a relative word read in each folder the command may be in.
// After a change the text cannot follow, the word may be anywhere: it is
// read below every ancestor of this system's own folders, so that a word
// naming the guard's files from one of them is caught, and a start-up or
// secret file named from the home folder is too.
PathFacts facts_in_folders(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                           PathLookups& lookups) {
  PathFacts facts;
  const std::string w = home_spelled_as_tilde(word);
  const auto read_in = [&](std::string_view folder) {
    std::string joined = single_quoted(folder);
    if (!folder.ends_with('/')) joined += '/';
    joined += w;
    add_facts(facts, path_facts(joined, context, lookups, PathUse::ShellWord));
  };
  for (const std::string& folder : folders.known) read_in(folder);
  if (folders.unknown) {
    for (const std::string& folder : own_folder_ancestors()) read_in(folder);
    // The guard's own folders themselves: only a name one of their files
    // or folders bears now can reach one of them from there. Any other name
    // is a new file that may be anywhere, and "." or ".." names the folder
    // moved to rather than a file in it.
    std::string_view rest = w;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    const bool climbs = rest == ".." || rest.starts_with("../") || contains(rest, "/../") || rest.ends_with("/..");
    if (!rest.empty() && rest != "." && !climbs && rest.find_first_of("*?[") == std::string_view::npos) {
      for (const OwnPlace& place : own_places()) {
        struct stat st {};
        const std::string there = place.folder.string() + "/" + std::string(rest);
        if (there.size() < PATH_MAX && ::lstat(there.c_str(), &st) == 0) read_in(path_key(place.folder.string()));
      }
    }
  }
  return facts;
}

}  // namespace korva::tool_parts
