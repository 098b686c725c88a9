#pragma once
// Small text helpers shared by the path and shell-command classifiers. They
// work on bytes and never fail; text that is not valid UTF-8 is walked one
// byte at a time where it is broken.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korva::text {

// Byte length of the non-ASCII white-space character at s[i]; see
// white_space_at.
std::size_t wide_white_space_at(std::string_view s, std::size_t i);

// Byte length of the Unicode white-space character (White_Space property)
// at s[i], or 0 when there is none there. ASCII is answered here, since
// the word splitters ask for every byte of a command.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  return wide_white_space_at(s, i);
}

// Chunks of the text between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

// The first chunk split_white_space would give, without building the rest.
std::string_view first_white_space_word(std::string_view s);

// Leading and trailing double and single quote characters removed, as many
// as there are.
inline std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

inline bool starts_with_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

inline bool equals_ci(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && starts_with_ci(s, lower);
}

// The lines of a text: a final line break ends the last line rather than
// starting an empty one, and a "\r\n" ending counts as "\n".
std::vector<std::string_view> text_lines(std::string_view text);

// Number of characters (not bytes); a broken byte counts as one.
std::size_t char_count(std::string_view s);

}  // namespace korva::text
