#pragma once
// What a shell command does, read from its text before it runs: the
// strongest action of its simple commands, the paths destructive verbs act
// on, the host of the first web address, and whether the command runs code
// that cannot be read from the text (piped into an interpreter, inline
// scripts, eval, a command name built from variables), cannot be undone, or
// makes something run later.
//
// The classifier never runs anything and never fails: a command it cannot
// read comes out as a write with the unreadable flag, never as harmless.
// The work is bounded by the length of the command.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/action_kind.hpp"

namespace korva {

struct CommandWrites;


struct ShellVerdict {
  std::optional<std::string> destination;  // lower-cased host of the first web address
  ActionKind action = ActionKind::Read;
  std::vector<std::string> targets;  // paths named by verbs-table rows, in order found
  // The command lines read inside this one (substitutions, the command
  // string of a shell), outermost first, so that callers can look at what
  // they write and remove as they do for the line itself.
  std::vector<std::string> nested_commands;
  bool unreadable = false;
  bool irreversible = false;
  bool persistence = false;
  // The command drives this system's own programs (korva, korvad,
  // korva-app) or stops, signals or disables them, which only the person
  // may do.
  bool own_controls = false;
  // The command serves the folder it runs in to the network, which is
  // only as harmless as that folder is.
  bool serves_working_folder = false;
};

// Callers pass depth 0; command strings handed to a shell with -c and the
// like are opened to two levels. `known` is the caller's reading of the
// same line's simple commands and write targets, when it has one: it spares
// reading them again and is ignored when it is of another text.
ShellVerdict classify_shell_command(std::string_view command, unsigned depth = 0,
                                    const CommandWrites* known = nullptr);

// The strength by which the strongest action of a compound command is kept:
// read 0, write 1, send 2, share 3, push 4, delete 5, spend 6, trade 7,
// pay 8, withdraw 9, secret 10.
unsigned action_strength(ActionKind kind);

// Whether a word is built at run time: quotes inside it, $ and ${ } and $( ),
// backquotes, %VAR% and the ^ escape of cmd.
bool has_expansion(std::string_view word);

// Programs that make web requests, by command name (curl, wget, httpie
// and PowerShell's web cmdlets).
bool is_web_client(std::string_view name);

// Shells and script interpreters, by command name.
bool is_interpreter(std::string_view name);

// The index of git's subcommand: past git's global options and the values
// of those that take one. At most the word count.
std::size_t git_subcommand_index(std::span<const std::string> words, std::size_t git_index);

}  // namespace korva
