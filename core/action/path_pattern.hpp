#pragma once
// File-name patterns as the shell reads them (*, ? and [...]), for sorting
// paths an agent writes with wildcards: whether such a pattern can name the
// same file as one of the system's own path rules, and the shell's reading
// of one command word (quotes and backslash escapes removed, with the
// wildcards that stay active marked).
//
// Everything here is string work on bytes. Patterns are compared as sets of
// texts: two patterns meet when some text matches both. Where the exact
// answer is costly the answer leans towards "they meet".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// One command word as the shell reads it before expanding anything: quote
// characters and backslash escapes removed. `active[i]` is true when byte i
// of `text` is a wildcard character ('*', '?', '[') that the shell treats
// as one, that is, not quoted and not escaped.
struct ShellPathWord {
  std::string text;
  std::vector<bool> active;

  bool has_wildcard() const;
};

ShellPathWord read_shell_path_word(std::string_view word);

// A word whose every wildcard character is active (text from a rule, or a
// path written for a tool that expands patterns itself).
ShellPathWord pattern_word(std::string_view text);

// A pattern compiled for comparison with other patterns.
class PathPattern {
 public:
  struct Options {
    // "**" stands for any text, '/' included; otherwise '*' and "**" stay
    // within one path part, as in the shell without globstar.
    bool double_star_crosses = false;
    // A wildcard at the start of a part does not match a leading '.', as
    // in the shell without dotglob.
    bool hide_dot_names = false;
  };

  // Wildcards are read only where `word.active` marks them.
  PathPattern(const ShellPathWord& word, Options options);
  // Rule syntax: every '*', '?' and '[' is a wildcard and "**" crosses '/'.
  explicit PathPattern(std::string_view rule);

  bool empty() const { return tokens_.empty(); }

  // The fixed text every match starts with, and the one every match ends
  // with (the whole text when the pattern has no wildcard).
  const std::string& lead() const { return lead_; }
  const std::string& tail() const { return tail_; }

 private:
  friend bool patterns_meet(const PathPattern& a, const PathPattern& b);
  friend bool patterns_meet_directly(const PathPattern& a, const PathPattern& b);
  friend bool patterns_may_meet(const PathPattern& a, const PathPattern& b);

  struct Token {
    enum class Kind : std::uint8_t { Set, Star } kind = Kind::Set;
    std::uint64_t bits[4] = {0, 0, 0, 0};  // the bytes the token may take
    bool no_leading_dot = false;           // a Star at the start of a part
  };
  // One part between two fixed '/' of a pattern none of whose wildcards
  // takes a '/': its fixed start and end, and whether it is fixed text.
  struct Part {
    std::string lead;
    std::string tail;
    bool fixed = true;
    bool star = false;
    std::size_t width = 0;  // its tokens, each one byte when it has no star
  };
  void find_fixed_texts();
  bool can_contain(std::string_view text) const;

  std::vector<Token> tokens_;
  std::string lead_;
  std::string tail_;
  // Every run of fixed text, each of which every match holds.
  std::vector<std::string> runs_;
  // The parts, when no wildcard takes a '/'; otherwise empty and unused.
  bool parts_known_ = false;
  std::vector<Part> parts_;
};

// True when some text matches both patterns. The fixed texts each pattern
// demands are held against the other first, which settles most pairs that
// do not meet without running the comparison.
bool patterns_meet(const PathPattern& a, const PathPattern& b);
// The comparison alone, without the quick test of fixed texts.
bool patterns_meet_directly(const PathPattern& a, const PathPattern& b);
// False only when the fixed texts show that no text matches both.
bool patterns_may_meet(const PathPattern& a, const PathPattern& b);

// Text with every wildcard character escaped, so that the rule syntax reads
// it literally (for building rules from folder names).
std::string escape_pattern(std::string_view text);

}  // namespace korva
