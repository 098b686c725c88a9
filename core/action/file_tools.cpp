#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include "core/action/claude_code.hpp"
#include "core/action/key_shape.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/shell/braces.hpp"
#include "core/action/tool_parts.hpp"
#include "core/foundation/ascii_text.hpp"
#include "core/foundation/shared_helpers.hpp"

// The file tools (Read, Write, Edit, NotebookEdit, Glob, Grep, LSP): what
// their paths and patterns reach.

namespace korva::tool_parts {

bool second_char_colon(std::string_view s) { return s.size() > 1 && s[1] == ':'; }

// The folder a search tool starts in, as the file system spells it: its
// path (with a leading ~ for the home folder), relative paths read in the
// working folder; the working folder when no path is given.
std::optional<std::string> search_folder(std::string_view path, const ScopeContext& context) {
  const std::optional<std::string> cwd = cwd_of(context);
  std::string folder(path);
  if (folder.empty()) return cwd;
  const std::optional<std::string> home = home_of(context);
  if (home && (folder == "~" || folder.starts_with("~/"))) folder = *home + folder.substr(1);
  if (const TildePrefix tilde = tilde_prefix(folder, context); tilde.applies) {
    // Another account's home folder, or a folder the shell remembers.
    if (!tilde.folder) return std::nullopt;
    folder = *tilde.folder + tilde.rest;
  }
  if (!folder.starts_with('/') && !second_char_colon(folder)) {
    if (!cwd) return std::nullopt;
    folder = *cwd + "/" + folder;
  }
  return folder;
}

namespace {

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Whether the folder has an entry whose lower-cased name the pattern
// matches. A folder too long to read within the bound may have one.
bool has_entry_like(const std::string& folder, const std::string& pattern) {
  constexpr std::size_t kMaxEntries = 4096;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  std::size_t seen = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (++seen > kMaxEntries) {
      found = true;
      break;
    }
    if (::fnmatch(pattern.c_str(), ascii_lower(std::string_view(entry->d_name)).c_str(), 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether the place whose parts from `from` on lie below the folder is
// there. A part with wildcards is matched against the folder's entries
// when it is the last; before the last, the folder above it counts.
bool holds_place(const std::string& folder, const std::vector<std::string>& parts, std::size_t from) {
  std::string path = folder;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (has_wildcard(parts[i])) {
      struct stat st {};
      if (path.size() >= PATH_MAX || !probe_stat(path, st) || !S_ISDIR(st.st_mode)) return false;
      return i + 1 < parts.size() || has_entry_like(path, parts[i]);
    }
    path += "/" + parts[i];
    // The first name, shared by many places (".config"), is looked up once
    // for all of them: where it is missing, nothing below it is there.
    if (i == from && i + 1 < parts.size()) {
      struct stat st {};
      if (path.size() >= PATH_MAX || !probe_stat(path, st)) return false;
    }
  }
  struct stat st {};
  return path.size() < PATH_MAX && probe_stat(path, st);
}

}  // namespace

// Whether a search through every file below the folder reads secrets: the
// folder is the home folder or lies above it (or holds the home folder of
// another account), or a secret folder or credential file lies at its usual
// place inside it. Hidden files are not assumed to be skipped.
bool search_reaches_secret_folder(const std::string& folder, const ScopeContext& context) {
  std::vector<std::string> keys = {path_key(folder)};
  // A folder that is not there has no real path and nothing inside it: the
  // one look-up settles both.
  struct stat folder_st {};
  const bool there = probe_stat(folder, folder_st);
  if (there) {
    if (std::optional<std::string> real = probe_real_path(folder)) keys.emplace_back(path_key(*real));
  }
  for (const std::string& key : keys) {
    if (context.home && is_within(*context.home, key)) return true;
    if (key.empty() && folder.starts_with('/')) return true;  // the root holds every home folder
    // Without a known home folder, the folders where home folders live
    // count, and so do those above them.
    if (!context.home) {
      for (std::string_view homes : {"/home", "/root", "/users", "/var/home"}) {
        if (is_within(homes, key)) return true;
      }
    }
  }
  if (!there || !S_ISDIR(folder_st.st_mode)) return false;
  // The secret places at a known place inside it: a secret folder or file
  // below it (~/proj/.config/gh/hosts.yml), or below the folders its own
  // name ends in (a search of ~/.config/gh reads hosts.yml, one of
  // ~/.config reads gh/hosts.yml).
  static const std::vector<std::vector<std::string>> places = secret_places_in_folders();
  const auto ends_in = [&keys](const std::vector<std::string>& parts, std::size_t count) {
    std::string tail;
    for (std::size_t i = 0; i < count; ++i) tail += "/" + parts[i];
    return std::any_of(keys.begin(), keys.end(), [&tail](const std::string& key) { return key.ends_with(tail); });
  };
  for (const std::vector<std::string>& parts : places) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if ((k == 0 || ends_in(parts, k)) && holds_place(folder, parts, k)) return true;
    }
  }
  return false;
}

// Whether the folder key is one of this system's data folders or holds
// one. The program's own folder is left out: reading it gives nothing away.
bool holds_own_folder(std::string_view key) {
  for (const std::string& own : own_data_folder_keys()) {
    if (is_within(own, key)) return true;
  }
  return false;
}

namespace {

// What the folders matched by a pattern's folder part hold, by their real
// paths: a folder that is or lies in a secret folder shows keys, and one of
// this system's own folders is protected. The first thousand folders are
// followed; "**" is read as "*", one level.
PathFacts linked_folder_facts(std::string pattern, const ScopeContext& context) {
  PathFacts facts;
  if (const std::optional<std::string> home = home_of(context); home && pattern.starts_with("~/")) {
    pattern = *home + pattern.substr(1);
  } else if (const std::optional<std::string> cwd = cwd_of(context); cwd && !pattern.starts_with('/')) {
    pattern = *cwd + "/" + pattern;
  }
  const std::size_t wild = pattern.find_first_of("*?[");
  const std::size_t slash = pattern.rfind('/');
  if (wild == std::string::npos || slash == std::string::npos || slash < wild || !pattern.starts_with('/')) {
    return facts;
  }
  const std::string folders = pattern.substr(0, slash);
  const std::string name = pattern.substr(slash + 1);
  glob_t found{};
  if (::glob(folders.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc && i < 1000; ++i) {
      char buffer[PATH_MAX];
      if (::realpath(found.gl_pathv[i], buffer) == nullptr) continue;
      const std::string key = path_key(buffer);
      PathLookups lookups;
      if (path_facts(buffer, context, lookups, PathUse::FilePath).cls == PathClass::Protected) {
        facts.cls = PathClass::Protected;
      }
      if (is_secret_file(key + "/" + (name.empty() ? std::string("x") : name)) || is_secret_file(key + "/x")) {
        facts.secret = true;
      }
    }
  }
  ::globfree(&found);
  return facts;
}

// What a pattern over names below a folder reaches (the Glob tool's
// pattern, the Grep tool's file filter): each word its braces expand into,
// joined to the folder, as a pattern. A pattern whose braces cannot be
// followed cannot be placed and counts as reaching secrets.
PathFacts name_pattern_facts(std::string_view folder, std::string_view pattern, bool any_depth,
                             const ScopeContext& context, PathLookups& lookups) {
  PathFacts facts;
  std::vector<std::string> alternatives = {std::string(pattern)};
  if (pattern.find('{') != std::string_view::npos) {
    // Quote characters mean nothing to these tools but would hide braces
    // from the shell's reading of them.
    std::optional<std::vector<std::string>> expanded;
    if (pattern.find_first_of("\"'\\") == std::string_view::npos) expanded = expand_braces(pattern);
    if (!expanded) return PathFacts{PathClass::Protected, true};
    alternatives = std::move(*expanded);
  }
  for (const std::string& alternative : alternatives) {
    // A pattern past the system's limits cannot be looked up, as a path.
    if (alternative.find('\0') != std::string::npos || folder.size() + alternative.size() >= PATH_MAX) {
      return PathFacts{PathClass::Protected, true};
    }
    std::string whole = alternative;
    if (!folder.empty() && !alternative.starts_with('/') && !alternative.starts_with('~') &&
        !second_char_colon(alternative)) {
      // A filter without a folder part matches a name at any depth.
      const bool anywhere = any_depth && alternative.find('/') == std::string::npos;
      whole = std::string(folder) + (anywhere ? "/**/" : "/") + alternative;
    }
    const PathFacts found = path_facts(whole, context, lookups, PathUse::NamePattern);
    facts.cls = stricter_class(facts.cls, found.cls);
    facts.secret = facts.secret || found.secret;
    // A wildcard in a folder part may pass through a link (*/config where
    // one folder leads to ~/.ssh): the folders it matches are followed to
    // their real paths.
    const PathFacts linked = linked_folder_facts(whole, context);
    if (linked.cls == PathClass::Protected) facts.cls = PathClass::Protected;
    facts.secret = facts.secret || linked.secret;
    // The folder the pattern starts in, by its real path: a link there
    // (keys/* where keys leads to ~/.ssh) takes the listing along.
    std::size_t cut = whole.find_first_of("*?[");
    if (cut != std::string::npos) cut = whole.rfind('/', cut);
    if (cut == std::string::npos && whole.find_first_of("*?[") == std::string::npos) cut = whole.size();
    if (cut != std::string::npos && cut > 0) {
      const PathFacts start = path_facts(std::string_view(whole).substr(0, cut), context, lookups, PathUse::FilePath);
      if (start.cls == PathClass::Protected) facts.cls = PathClass::Protected;
      facts.secret = facts.secret || start.secret;
    }
  }
  return facts;
}

}  // namespace

// Whether a path or name pattern can be placed at all: the file system
// takes no name with a NUL byte or past its length limit.
bool placeable_length(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.size() < PATH_MAX;
}

ToolAction file_action(std::string_view tool, const Json& input, const ScopeContext& context, bool writing) {
  std::string_view path = json_str_ref(input, "file_path");
  if (path.empty()) path = json_str_ref(input, "path");
  if (path.empty()) path = json_str_ref(input, "notebook_path");
  // The code-intelligence tool names its file in camel case; a path left
  // unread would let it look into any file as an ordinary read.
  if (path.empty()) path = json_str_ref(input, "filePath");
  ToolAction t = fresh(writing ? ActionKind::Write : ActionKind::Read, "files", std::string(path));
  // The path is taken literally and classified with its real path as well.
  PathLookups lookups;
  PathClass cls = PathClass::ProjectFile;
  bool secret = false;
  // Every path member counts, not only the first: a tool acts on its own
  // member (NotebookEdit on notebook_path) whatever else the input holds.
  bool any = false;
  for (std::string_view member : {"file_path", "path", "notebook_path", "filePath", ""}) {
    // The empty name stands for no path at all, judged once when no
    // member holds one.
    const std::string_view named = member.empty() ? std::string_view() : json_str_ref(input, member);
    if (named.empty() && (any || !member.empty())) continue;
    any = true;
    // A name the file system cannot take (a NUL byte, a path past the
    // system's limits) cannot be looked up, so what it reaches is unknown.
    // It is not read any further: a path of megabytes would hold up every
    // agent's decision while its parts were compared.
    if (!placeable_length(named)) {
      cls = PathClass::Protected;
      continue;
    }
    const PathFacts facts = path_facts(named, context, lookups, PathUse::FilePath);
    cls = stricter_class(cls, facts.cls);
    secret = secret || facts.secret;
    // A key under a name of no known shape is told by what the file holds;
    // Grep prints the lines of a file it is pointed at as Read does.
    if (!secret && !writing && !named.empty() && tool != "Glob") {
      const std::optional<std::string>& cwd = context.cwd_folder ? context.cwd_folder : context.cwd;
      secret = named.starts_with('/') ? holds_private_key(named)
                                      : cwd.has_value() && holds_private_key(*cwd + "/" + std::string(named));
    }
  }
  if (tool == "Glob") {
    // Glob lists the names its pattern matches below the path: the pattern
    // is held against the protected places, and a listing of a secret
    // folder or of where key files lie counts as reading them, as ls does.
    const std::string_view pattern = json_str_ref(input, "pattern");
    if (!placeable_length(pattern)) {
      cls = PathClass::Protected;
    } else if (!pattern.empty()) {
      const PathFacts found = name_pattern_facts(path, pattern, false, context, lookups);
      cls = stricter_class(cls, found.cls);
      secret = secret || found.secret;
      // A listing that starts in a folder that cannot be placed may be one
      // of the home folder's.
      if (!pattern.starts_with('/') && !pattern.starts_with('~') && !second_char_colon(pattern) &&
          !search_folder(path, context)) {
        secret = true;
      }
    }
  }
  if (tool == "Grep") {
    // Grep searches the contents of every file below its path (the working
    // folder when none is given): a folder holding this system's own
    // folders gives their token and ledger away, and one holding the
    // secret folders gives the keys away.
    const std::optional<std::string> folder = search_folder(path, context);
    if (folder) {
      if (holds_own_folder(path_key(*folder))) {
        cls = PathClass::Protected;
      } else {
        char buffer[PATH_MAX];
        if (folder->size() < PATH_MAX && ::realpath(folder->c_str(), buffer) != nullptr &&
            holds_own_folder(path_key(buffer))) {
          cls = PathClass::Protected;
        }
      }
    }
    if (folder && search_reaches_secret_folder(*folder, context)) secret = true;
    // A folder that cannot be placed may be the home folder.
    if (!folder) secret = true;
    const std::string_view filter = json_str_ref(input, "glob");
    if (!placeable_length(filter)) {
      cls = PathClass::Protected;
    } else if (!filter.empty()) {
      // The filter picks the files searched: one that names key files or a
      // secret folder reads them.
      const PathFacts found = name_pattern_facts(folder.value_or(""), filter, true, context, lookups);
      cls = stricter_class(cls, found.cls);
      secret = secret || found.secret;
    }
    // The home folder itself, where the context does not say which it is.
    if (path_key(path) == "~") secret = true;
  }
  if (cls == PathClass::Protected) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (secret) {
    t.action = ActionKind::Secret;
  } else if (writing && cls == PathClass::Persistence) {
    t.service = "persistence";
  } else if (writing && cls == PathClass::ProjectFile) {
    t.service = "project-files";
  }
  return t;
}

}  // namespace korva::tool_parts
