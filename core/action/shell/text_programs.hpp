#pragma once
// What awk and sed programs written on the command line do besides
// printing what they read. Text only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// What an awk or sed command does besides printing what it reads, from
// its program as written on the command line. `words` as shell_words
// gives them (quotes taken away).
struct ProgramVerdict {
  // The program runs a command (awk's system(), pipes and getline from a
  // command; sed's e), writes through awk's output redirection, comes from
  // a file (-f), or holds an option or command not known.
  bool unreadable = false;
  bool in_place = false;                   // sed -i edits its files
  std::vector<std::string> written_files;  // sed's w and the w flag of s, as written
  std::vector<std::string> read_files;     // sed's r and R
  std::vector<std::size_t> program_words;  // indexes of the words that hold program text
};
// None when the command at `ci`, with its lower-cased `name`, is not awk
// (gawk, mawk, nawk) or sed.
std::optional<ProgramVerdict> read_text_program(std::span<const std::string> words, std::size_t ci,
                                                std::string_view name);

}  // namespace korva
