#pragma once
// The pieces path classification is built from, shared between its files
// and used nowhere else: path_class.cpp sorts one word, path_rules.cpp
// compiles the secret and persistence lists and matches texts against them,
// path_rule_patterns.cpp holds the rules as patterns for words with
// wildcards, path_walk.cpp asks the file system (real paths, the files a
// pattern matches, git folders) and proc_paths.cpp reads what /proc shows.
// Callers outside use path_class.hpp. Each function is described where it
// is defined.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_pattern.hpp"

namespace korva::path_parts {

inline std::string slashes_forward(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// lower_case(slashes_forward(text)) in one copy for the usual ASCII text.
inline std::string lower_case_forward(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return lower_case(slashes_forward(text));
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return out;
}

// True when the second character (not byte) of the text is ':', as in a
// drive such as c:.
inline bool second_char_is_colon(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i < s.size() && s[i] == ':';
}

inline std::string_view last_part(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

inline ShellPathWord literal_word(std::string_view text) {
  ShellPathWord w;
  w.text = std::string(text);
  w.active.assign(text.size(), false);
  return w;
}

// Adds what a look-up or a pattern found: it may make the path protected,
// persistence or secret, never a project file or an ordinary one.
inline void add_found(PathFacts& facts, const PathFacts& found) {
  if (found.cls == PathClass::Protected || found.cls == PathClass::Persistence) {
    facts.cls = stricter_class(facts.cls, found.cls);
  }
  facts.secret = facts.secret || found.secret;
}

// A path's parts: the text split at every '/', empty parts kept (a leading
// '/' gives an empty first part).
// Paths are checked for nearly every word of a command, so the parts of a
// short path are kept in place; only a deep one takes memory of its own.
class PathParts {
 public:
  explicit PathParts(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) {
        add(text.substr(start));
        break;
      }
      add(text.substr(start, slash - start));
      start = slash + 1;
    }
  }
  PathParts(const PathParts&) = delete;
  PathParts& operator=(const PathParts&) = delete;
  std::span<const std::string_view> parts() const {
    return many_.empty() ? std::span<const std::string_view>(few_.data(), count_) : std::span<const std::string_view>(many_);
  }

 private:
  void add(std::string_view part) {
    if (many_.empty() && count_ < few_.size()) {
      few_[count_++] = part;
      return;
    }
    if (many_.empty()) many_.assign(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(count_));
    many_.push_back(part);
  }
  std::array<std::string_view, 16> few_{};
  std::size_t count_ = 0;
  std::vector<std::string_view> many_;
};

// ---- path_rules.cpp
bool on_secret_list(std::span<const std::string_view> parts);
bool on_persistence_list(std::span<const std::string_view> parts);

// ---- path_rule_patterns.cpp
enum class PatternRules : std::uint8_t {
  OwnFolders,  // only whether the pattern can reach this system's own folders
  All,         // the path rules, the own folders and the name rules
};
const std::vector<PathPattern>& proc_secret_rules();
const std::vector<PathPattern>& secret_folder_rules();
void add_pattern_facts(PathFacts& facts, const ShellPathWord& key, bool resolved, PatternRules which, bool hide_dot,
                       const ScopeContext& context);
std::optional<ShellPathWord> leading_brackets_as_dots(const ShellPathWord& key);
bool listing_reaches_secrets(const ShellPathWord& key);

// ---- path_walk.cpp
struct WordPart {
  ShellPathWord word;
  bool wild = false;
};
std::vector<WordPart> word_parts(const ShellPathWord& w);

struct Match {
  std::string folder;
  std::string name;
  bool maybe_link = false;
};

struct WalkResult {
  std::vector<Match> matches;
  // Links met before the last part, not followed, with the index of the
  // part after them.
  std::vector<std::pair<std::string, std::size_t>> links;
  bool complete = true;            // every folder on the way was listed
  bool cut = false;                // a bound was reached
};

std::optional<std::string> real_path_of(std::string path, PathLookups& lookups);
WalkResult walk_pattern(const ShellPathWord& path, PathLookups& lookups);
bool git_setup_path(const std::string& real, PathLookups& lookups);

// ---- proc_paths.cpp
std::optional<std::string> program_folder();

// What a path through a process's view of the file system stands for, in
// the agent's terms (see process_view).
struct ProcessView {
  bool unplaceable = false;
  std::optional<std::string> word;  // the same path without the process view
};
ProcessView process_view(std::string_view word, const ScopeContext& context, PathUse use);

// ---- path_class.cpp
const std::vector<std::string>& own_folder_keys_now(bool data_only = false);

}  // namespace korva::path_parts
