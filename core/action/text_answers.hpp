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
  std::size_t count() const { return entries_.size(); }
  std::size_t text_bytes() const { return texts_.size(); }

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

// Answers that hold for as long as what they were worked out from stays
// the same, kept from one call to the next on this thread: an agent's calls
// repeat the same words in the same folder. They are kept by a text that
// names everything they depend on (the context), for a few contexts at once;
// the one used longest ago makes room for a new one, and one that grows past
// its bounds is emptied, so words an agent makes up cannot fill the memory.
class KeptAnswers {
 public:
  // The answers kept for `context` on this thread, empty when it is new.
  // The reference holds until the next call on this thread.
  static TextAnswers& for_context(std::string_view context);
};

}  // namespace korva
