#pragma once
// What a simple command's options and environment say beyond its verb:
// options that name a program it runs, send data or name a file it writes
// (read the way the options section of the shell-verbs table describes
// them), variables that name a program, and the commands find runs. The
// files a command reaches without naming them are in found_files.hpp, and
// what awk and sed programs do in text_programs.hpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/shell/classifier.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

// Reading options the way the options section of the shell-verbs table
// describes them. `args` are the words after the command; the scan stops at
// a word "--". For each use of `option`, its value: the text after '=' of a
// long option, the rest of a cluster after a one-letter option, or else the
// next word (empty when there is none). A `+` entry gives the rest of the
// word.
// A cluster is read up to the first letter of `value_letters` other than
// the option's own, since the rest of the word is that letter's value.
std::vector<std::string> option_values(std::span<const std::string> args, std::string_view option,
                                       std::string_view value_letters = {});

// The subcommand of the command at `ci`: for git the word after its global
// options, for any other command the first argument that is not an option;
// empty when there is none.
std::string_view subcommand_of(std::span<const std::string> words, std::size_t ci);

// The commands find runs with -exec, -execdir, -ok and -okdir: for each,
// the words from its command up to ";" or a "+" right after "{}", or to the
// end of `args` (the words after find) when no end is written.
std::vector<std::span<const std::string>> find_exec_commands(std::span<const std::string> args);

// The files the command at `ci` writes through its options and operands
// (sort -o, uniq's second operand, curl -o and -O, wget's downloads, tar -f
// when creating, dd of=, find -fprint and the commands find runs ...), as
// written. Standard output ("-", /dev/stdout) and /dev/null are left out.
std::vector<std::string> output_targets(std::span<const std::string> words, std::size_t ci);
// The same for a caller that has the command's name (command_name of the
// word at `ci`) already.
std::vector<std::string> output_targets(std::span<const std::string> words, std::size_t ci, std::string_view name);

// What the options of the command at `ci` (with its lower-cased name, in
// its segment) say: unreadable when an option or a variable set for it
// names a program it runs; sends when an option sends data or a web call's
// words hold a substitution; may_write when it has output options or
// operands at all.
struct OptionVerdict {
  bool unreadable = false;
  bool sends = false;
  bool may_write = false;  // the command has output options or operands: see names_output_file
};
OptionVerdict read_command_options(std::span<const std::string> words, std::size_t ci, std::string_view name,
                                   std::string_view segment);

// Whether an output option or operand of the command at `ci`, named
// `name`, names a file (output_targets is not empty).
bool names_output_file(std::span<const std::string> words, std::size_t ci, std::string_view name);

// Whether the words in front of the command (all of them when there is
// none) set a variable that names a program some command runs.
bool sets_program_variable(std::span<const std::string> words, std::size_t ci);

// What find runs with -exec and its kin (`args` are the words after find),
// each classified like a command of its own at depth + 1; the strictest
// comes back. Flags and targets go into `verdict`; a delete that no
// verbs-table row saw (`row_hit` false) counts as that row would: the find
// paths become targets and the verdict irreversible.
ActionKind find_exec_action(std::span<const std::string> args, unsigned depth, bool row_hit, ShellVerdict& verdict);

}  // namespace korva
