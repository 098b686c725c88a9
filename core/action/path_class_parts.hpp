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
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/path_pattern_index.hpp"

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

// A text of a path being worked on, kept in place while it is short: the
// keys built for every word of a command take no memory of their own. A
// longer text moves into a string of its own and reads the same.
class ShortText {
 public:
  ShortText() = default;
  ShortText(const ShortText&) = delete;
  ShortText& operator=(const ShortText&) = delete;

  std::string_view view() const { return {data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return big_ ? text_.data() : small_.data(); }
  char* data() { return big_ ? text_.data() : small_.data(); }
  // The text with a terminating NUL, for the file system's calls.
  const char* c_str() {
    if (big_) return text_.c_str();
    small_[size_] = '\0';
    return small_.data();
  }
  void clear() { resize(0); }
  void append(std::string_view s) {
    if (!big_ && size_ + s.size() < small_.size()) {
      if (!s.empty()) std::memcpy(small_.data() + size_, s.data(), s.size());
      size_ += s.size();
      return;
    }
    append_long(s);
  }
  void push_back(char c) {
    if (!big_ && size_ + 1 < small_.size()) {
      small_[size_++] = c;
      return;
    }
    append_long(std::string_view(&c, 1));
  }
  // Cuts the text to `n` bytes, n <= size().
  void resize(std::size_t n) {
    if (big_) text_.resize(n);
    size_ = n;
  }
  std::string str() const { return std::string(view()); }

 private:
  [[gnu::noinline]] void append_long(std::string_view s) {
    if (!big_) {
      text_.assign(small_.data(), size_);
      big_ = true;
    }
    text_.append(s);
    size_ = text_.size();
  }

  std::array<char, 256> small_;  // one byte kept for c_str's NUL
  std::string text_;
  bool big_ = false;
  std::size_t size_ = 0;
};

// What an ASCII byte becomes in lower_case_forward: '\\' becomes '/' and
// a capital letter a small one.
inline constexpr std::array<char, 128> kForwardLowerBytes = [] {
  std::array<char, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = static_cast<char>(c);
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(c + ('a' - 'A'));
  t['\\'] = '/';
  return t;
}();

// lower_case_forward of the text, put after what `out` holds. ASCII text
// is turned in one pass; other text is lower-cased as Unicode reads it.
inline void append_lower_case_forward(ShortText& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  char* p = out.data() + start;
  unsigned char seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    seen |= c;
    p[i] = kForwardLowerBytes[c & 0x7F];
  }
  if ((seen & 0x80) != 0) {
    out.resize(start);
    out.append(lower_case(slashes_forward(text)));
  }
}

// normalize_parts done in place on `size` bytes at `text`; gives the new
// size. The result is never longer than the text, and each part moves only
// towards the start, so no copy is needed.
inline std::size_t normalize_parts_in_place(char* text, std::size_t size) {
  const bool lead = size > 0 && text[0] == '/';
  std::size_t out = lead ? 1 : 0;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i <= size) {
    std::size_t j = i;
    while (j < size && text[j] != '/') ++j;
    const std::size_t start = i;
    const std::size_t length = j - i;
    i = j + 1;
    if (length == 0 || (length == 1 && text[start] == '.')) continue;
    if (length == 2 && text[start] == '.' && text[start + 1] == '.') {
      // Never climb above the start or above a drive.
      if (kept == 0 || (kept == 1 && text[out - 1] == ':')) continue;
      if (kept == 1) {
        out = lead ? 1 : 0;
      } else {
        out = std::string_view(text, out).rfind('/');
      }
      --kept;
      continue;
    }
    if (kept > 0) text[out++] = '/';
    if (out != start) std::memmove(text + out, text + start, length);
    out += length;
    ++kept;
  }
  return out;
}

inline void normalize_parts_in_place(ShortText& text) { text.resize(normalize_parts_in_place(text.data(), text.size())); }

// A set of bytes, for asking whether a text holds any of them in one pass.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  bool any_in(std::string_view text) const {
    for (const char c : text) {
      if (in_[static_cast<unsigned char>(c)]) return true;
    }
    return false;
  }

 private:
  std::array<bool, 256> in_{};
};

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
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != '/') continue;
      add(std::string_view(p + start, i - start));
      start = i + 1;
    }
    add(std::string_view(p + start, n - start));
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
// on_secret_list for the parts of a '/'-separated text.
bool text_on_secret_list(std::string_view text);
bool on_persistence_list(std::span<const std::string_view> parts);

// ---- path_rule_patterns.cpp
enum class PatternRules : std::uint8_t {
  OwnFolders,  // only whether the pattern can reach this system's own folders
  All,         // the path rules, the own folders and the name rules
};
const PathPatternIndex& proc_secret_rules();
const PathPatternIndex& secret_folder_rules();
// Every index of rule patterns a word is held against.
std::vector<const PathPatternIndex*> path_rule_indexes();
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
// The class of a path key, worked out once per key within one command when
// `lookups` is given.
PathClass key_class(std::string_view key, const ScopeContext& context, PathLookups* lookups);

}  // namespace korva::path_parts
