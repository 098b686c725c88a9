#pragma once
// Which words of a command line can name a file the command uses. Looking a
// word up in the file system costs system calls on the deciding thread, and
// most words of an ordinary command (the program's name, git's subcommand)
// never reach a file by their name: the shell finds a bare command name on
// the search path, and a subcommand is read by the program. Those words are
// judged by their text alone. Only lines whose words can be read with
// certainty are sorted this way; every word of any other line stays a
// possible path.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The words of `command` that stand only where no path can: the command
// word of a simple command when it holds no '/', and the subcommand of git
// (or of npm, pnpm, yarn and cargo when it follows the command word
// directly). A word that also stands anywhere else on the line (an operand,
// an option's value, the value of an assignment) is not among them.
//
// Empty unless the line is plain: ASCII letters and digits, blanks, and the
// characters _ . , : / = + @ % ^ - (and '~' inside a word), with ;, & and |
// between commands; a line with quotes, escapes, expansions, redirections,
// brackets, patterns or comments could put a word somewhere its text does
// not show. Empty too when the line sets PATH, which could make a bare
// command name run a file of the working folder. Sorted, each word once.
std::vector<std::string> words_naming_no_path(std::string_view command);
// The same, with the line's simple commands as simple_command_views gives
// them already read (split_simple_commands of the same line).
std::vector<std::string> words_naming_no_path(std::string_view command, std::span<const std::string> simple);

}  // namespace korva
