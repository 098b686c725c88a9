#pragma once
// Answers worked out once per text, for the words of one command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Small answers kept by the text they were worked out from, each under a
// kind of question, in one block of text: a look-up copies nothing, and a
// new text costs no memory of its own once the block has grown.
class TextAnswers {
 public:
  // The answer for the text under `kind`, or none.
  std::optional<std::uint8_t> find(std::uint8_t kind, std::string_view text) const;
  void put(std::uint8_t kind, std::string_view text, std::uint8_t answer);

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::size_t at = 0;
    std::size_t size = 0;
    std::uint8_t kind = 0;
    std::uint8_t answer = 0;
  };
  static std::uint64_t hash_of(std::uint8_t kind, std::string_view text);
  std::string texts_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry number + 1, 0 when free; a power of two long
};

}  // namespace korva
