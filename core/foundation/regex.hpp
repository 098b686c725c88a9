#pragma once
// A compiled regular expression (PCRE2 with UTF and Unicode properties, JIT
// when the machine allows it, and a bound on the work of one match).
//
// The classifiers build each pattern once, usually as a function-local
// static, and share it read-only between threads. A pattern that does not
// compile is a programming error and ends the process through fatal(),
// naming the pattern. Subjects may hold invalid UTF-8 (commands and mined
// text come from outside): broken sequences simply never match a character.
//
// A match that runs into its work limit reports an error value instead of a
// result, so that each caller can choose the cautious reading for itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Why a match gave no answer: PCRE2's error code and its text.
struct RegexError {
  int code = 0;
  std::string text() const;
};

// One match: the span of the whole match (group 0) and of every capture
// group, as byte offsets into the subject. A group that took no part in the
// match has no span.
class RegexMatch {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  std::size_t begin() const { return spans_[0]->begin; }
  std::size_t end() const { return spans_[0]->end; }
  // Number of groups including group 0.
  std::size_t group_count() const { return spans_.size(); }
  // True when group i exists and took part in the match.
  bool has(std::size_t i) const { return i < spans_.size() && spans_[i].has_value(); }
  std::optional<Span> span(std::size_t i) const { return i < spans_.size() ? spans_[i] : std::nullopt; }
  // The text of group i in `subject` (the text that was searched); empty when
  // the group took no part.
  std::string_view group(std::string_view subject, std::size_t i = 0) const;

 private:
  friend class Regex;
  std::vector<std::optional<Span>> spans_;
};

struct RegexOptions {
  // The work bound of one search (PCRE2's match limit). The default keeps a
  // search over a megabyte of text with a well-behaved pattern well inside
  // it, while a pattern that backtracks without end stops in a fraction of a
  // second.
  std::uint32_t match_limit = 50'000'000;
  // Treat the pattern as plain text when true.
  bool literal = false;
};

template <class T>
using RegexResult = std::expected<T, RegexError>;

class Regex {
 public:
  // Compiles the pattern; fatal when it does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;

  const std::string& pattern() const { return pattern_; }
  // Number of capture groups, not counting group 0.
  std::size_t capture_count() const { return captures_; }

  // Whether the pattern matches anywhere in the subject.
  RegexResult<bool> test(std::string_view subject) const;

  // The first match that starts at or after byte `start` (the text before
  // `start` still counts for look-behind, \b and the like).
  RegexResult<std::optional<RegexMatch>> find(std::string_view subject, std::size_t start = 0) const;

  // Every match, left to right, none overlapping. After an empty match the
  // search goes on one character further, so the walk always ends.
  RegexResult<std::vector<RegexMatch>> find_all(std::string_view subject) const;

 private:
  std::string pattern_;
  void* code_ = nullptr;     // pcre2_code_8*
  void* context_ = nullptr;  // pcre2_match_context_8*
  std::size_t captures_ = 0;
};

}  // namespace korva
