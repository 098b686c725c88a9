#pragma once
// What a command line's own text settles about its expansions: variables
// it sets to a literal before it uses them, a part of the home folder cut
// out by a substring expansion, and command substitutions whose output is
// plain text (echo and printf of literals, dirname and basename of a
// literal path, readlink and realpath of a path that exists). A path
// spelled through them is judged by where it leads.
//
// What is still built at run time afterwards (a substring, pattern or case
// expansion of a value the text does not give, any other command
// substitution, a variable set from one of these) cannot be evaluated with
// certainty, and the words that depend on it are reported.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_pattern.hpp"

namespace korva {

// A word of the line whose text still depends on an expansion after what
// the line settles was put in: a variable the line does not set, or an
// expansion that cannot be evaluated with certainty.
struct UncertainWord {
  std::string text;  // the word as written, after what the line settles was put in
  // The word as a pattern: its literal text (quotes removed, a leading ~
  // put in), each uncertain expansion and each variable the line does not
  // set as "**", which stands for any text, '/' included.
  ShellPathWord pattern;
  // The word has the form of a path: a '/' or a leading '~' outside the
  // expansions, a redirection's target, an expansion that cuts or changes
  // a value (substring, pattern, case), or a substitution by a program that
  // prints paths or parts of them.
  bool path_shaped = false;
  bool whole = false;  // nothing but the expansion: no literal text at all
  // An expansion that cannot be evaluated with certainty (not only a
  // variable the line does not set, which is read as the shell's
  // environment has it).
  bool uncertain = false;
};

struct LineValues {
  // The line with every settled expansion put in; equal to the line when
  // nothing was.
  std::string text;
  bool changed = false;
  std::vector<UncertainWord> uncertain;
};

// Reads the line. `home` is the person's home folder as the file system
// spells it and `cwd` the working folder (for readlink and realpath of a
// relative path); either may be missing. The work is bounded by the length
// of the line; nesting past a few levels is left as written (and so
// reported uncertain).
LineValues line_values(std::string_view command, const std::optional<std::string>& home,
                       const std::optional<std::string>& cwd);

// False when the line holds no '$' and no backquote: nothing to settle.
bool may_hold_expansions(std::string_view command);

}  // namespace korva
