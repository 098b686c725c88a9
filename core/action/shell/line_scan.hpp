#pragma once
// Fast readings of a command line's text for the steps around the
// classifier, each answering exactly as the general helper it stands in
// for.
//
// WordGroups: several text::surely_lacks questions about one text answered
// in one pass. A fixed list of lower-case ASCII words, each in a numbered
// group, is looked for with the text's ASCII letters compared without
// case, and the answer holds a bit for every group one of whose words may
// stand in the text. As with surely_lacks, a text that is too long or not
// ASCII may hold any of them, so every group's bit is set for it. The
// same words can also be looked for as text::contains does, exactly.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/action/text_scan.hpp"

namespace korva {

struct GroupedWord {
  std::string_view text;  // lower-case ASCII, not empty
  unsigned group;         // below 32
};

template <std::size_t N>
class WordGroups {
  static_assert(N > 0 && N <= 64, "the words are kept as bits of one number");

 public:
  // The longest text searched, as text::surely_lacks.
  static constexpr std::size_t kLongest = 4096;

  constexpr explicit WordGroups(const GroupedWord (&words)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      words_[i] = words[i];
      all_ |= std::uint32_t{1} << words[i].group;
      const std::uint64_t bit = std::uint64_t{1} << i;
      by_first_[static_cast<unsigned char>(words[i].text[0])] |= bit;
      // A one-letter word stands wherever its letter does.
      if (words[i].text.size() == 1) {
        for (std::uint64_t& next : by_second_) next |= bit;
      } else {
        by_second_[static_cast<unsigned char>(words[i].text[1])] |= bit;
      }
    }
  }

  // The groups that may be in the text, as bits (1 << group).
  std::uint32_t may_hold(std::string_view text) const {
    if (text.size() > kLongest) return all_;
    std::uint32_t found = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) return all_;
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      std::uint64_t candidates = by_first_[c];
      if (candidates == 0) continue;
      // The words whose second letter follows as well.
      candidates &= by_second_[i + 1 < n ? fold(text[i + 1]) : kEnd];
      for (; candidates != 0; candidates &= candidates - 1) {
        const GroupedWord& word = words_[static_cast<std::size_t>(std::countr_zero(candidates))];
        if ((found >> word.group & 1U) == 0 && found_at(text, i, word.text)) found |= std::uint32_t{1} << word.group;
      }
    }
    return found;
  }

  // The groups one of whose words stands in the text exactly as written
  // (as text::contains finds it), in a text of any length and any bytes.
  std::uint32_t holds(std::string_view text) const {
    std::uint32_t found = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t candidates = by_first_[static_cast<unsigned char>(text[i])];
      if (candidates == 0) continue;
      candidates &= by_second_[i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : kEnd];
      for (; candidates != 0; candidates &= candidates - 1) {
        const GroupedWord& word = words_[static_cast<std::size_t>(std::countr_zero(candidates))];
        if ((found >> word.group & 1U) == 0 && text.substr(i).starts_with(word.text)) {
          found |= std::uint32_t{1} << word.group;
          if (found == all_) return found;
        }
      }
    }
    return found;
  }

 private:
  static constexpr std::size_t kEnd = 256;  // by_second_ at the end of the text

  static unsigned char fold(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
  }

  static bool found_at(std::string_view text, std::size_t i, std::string_view word) {
    if (word.size() > text.size() - i) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    return true;
  }

  GroupedWord words_[N]{};
  std::uint64_t by_first_[256]{};
  std::uint64_t by_second_[kEnd + 1]{};  // by the byte after the first, folded
  std::uint32_t all_ = 0;
};

// command_words (words.hpp) as views into the command: the command cut at
// white space and at ';', '&', '>' and '|', empty chunks dropped.
inline std::vector<std::string_view> command_word_views(std::string_view command) {
  std::vector<std::string_view> out;
  out.reserve(16);
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    const std::size_t cut = c == ';' || c == '&' || c == '>' || c == '|' ? 1 : text::white_space_at(command, i);
    if (cut == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back(command.substr(start, i - start));
    i += cut;
    start = i;
  }
  if (n > start) out.push_back(command.substr(start));
  return out;
}

}  // namespace korva
