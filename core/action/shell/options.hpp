#pragma once
// What a simple command's options and environment say beyond its verb:
// options that name a program it runs, send data or name a file it writes
// (read the way the options section of the shell-verbs table describes
// them), variables that name a program, and the commands find runs.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/shell/classifier.hpp"
#include "core/foundation/action_kind.hpp"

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

// The files a simple command reaches without naming them one by one.
// `read_roots` are the folders under which it reads the contents of files
// it finds (find or fd running a program on what they find, diff and git
// diff comparing folders, git grep outside the index); `name_roots` are
// the folders whose file names it prints (find, fd, ls, tree, du, locate),
// which a later command may read in turn. Roots are as written; "." stands
// for the folder the command runs in, "/" for anywhere.
struct FoundFiles {
  std::vector<std::string> read_roots;
  std::vector<std::string> name_roots;
};
FoundFiles found_files(std::span<const std::string> words, std::size_t ci, std::string_view name);

// Whether a command given file names as its arguments does nothing with
// them beyond their names and metadata (echo, ls, stat, basename ...), so
// that names handed to it are not read.
bool handles_names_only(std::string_view name);

// Whether the command at `ci` (lower-cased `name`), fed file names on its
// input, only reads that input as text and passes it on (sort, head, grep,
// xargs echo ...), rather than opening the files named.
bool reads_input_as_text(std::span<const std::string> words, std::size_t ci, std::string_view name);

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
