#pragma once
// Where the real command of a simple command stands once the words in
// front of it are passed: shell grammar, variables set for it, and
// wrappers such as sudo, env, timeout, xargs or npx, read with the options
// their own parsers take. An option a wrapper's table does not know makes
// what follows unreadable rather than guessed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Where the real command stands once the wrappers in front of it are
// skipped; the word count when every word belongs to a wrapper.
std::size_t command_index(std::span<const std::string> words);

// What skipping the wrappers found out besides the position.
struct CommandPosition {
  std::size_t index = 0;    // as command_index
  bool unreadable = false;  // a wrapper option the table does not know, or one whose value is code
  bool lookup = false;      // "command -v" and the like name a command without running it (index: word count)
  bool reparsed = false;    // the wrapper hands its words to a shell that reads them again
  bool input_words = false; // the wrapper adds words read from its input to the command (xargs, parallel)
  bool detached = false;    // a wrapper leaves the command running on its own (tmux, screen)
  // Words whose value a wrapper runs as a command line for a shell
  // (nix-shell --run '...'): the word's index, and whether the line is the
  // part after its first '=' rather than the whole word.
  struct CommandLine {
    std::size_t word = 0;
    bool after_equals = false;
  };
  std::vector<CommandLine> command_lines;
};
CommandPosition find_command(std::span<const std::string> words);

}  // namespace korva
