#pragma once
// The shell-verbs table compiled into the program (config/shell-verbs.json):
// `verbs`, the destructive and outward-facing commands the shell-command
// classifier must not take for an ordinary write, and `runs_files`, the
// commands that run a file, with the task files build tools run.
//
// The two sections are read by two readers, each knowing one member of the
// document only. The embedded text is parsed once, on first use, and shared
// read-only; a text that does not read is a build defect and fatal.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/name_shapes.hpp"

#include "core/foundation/json_read.hpp"

namespace korva {

struct Verb {
  std::vector<std::string> cmd;                // names; a trailing '*' makes a prefix
  std::vector<std::vector<std::string>> when;  // argument patterns; empty: the command alone hits
  std::vector<std::vector<std::string>> unless;  // patterns that, when one hits, keep the row from hitting
  std::string action;                          // "delete", "push", "pay", "share" ...
  bool irreversible = false;
  std::string targets;  // "find", "dd", "last", "after_first", "none" or empty
};

struct Launcher {
  std::vector<std::string> cmd;
  std::vector<std::string> sub;         // the first non-option argument, ASCII case ignored
  std::vector<std::string> value_opts;  // options that take the next argument
  bool file_arg = false;                // true: runs a file; false: runs a command
};

struct Build {
  std::vector<std::string> cmd;
  std::vector<std::string> sub;      // empty: any
  std::vector<std::string> arg_any;  // when given, some argument must equal one
  std::vector<std::string> file_opts;
  std::vector<std::string> dir_opts;
  std::vector<std::string> files;  // relative; a trailing "/*" means the whole folder
  std::vector<std::string> hint;   // the file counts only when its text holds one
  std::string label;
  // `files` in lower case, as path keys are, one for one; made once when
  // the table is read.
  std::vector<std::string> file_keys;
  // The task file's lines run too: "package-scripts", "recipes" (a
  // Makefile's) or "indented recipes" (a justfile's).
  std::string lines;
  // The files are looked for in the folder of the script the interpreter
  // runs (its own folder for code given inline or a module), not in the
  // folders the command runs in.
  bool script_folder = false;
};

struct RunsFiles {
  std::vector<Launcher> launchers;
  std::vector<std::string> interpreters;
  std::vector<Build> builds;
};

// One rule of the options section: for the commands named (and, when `sub`
// is given, that subcommand), the options that say something more about
// the command. How an option is matched is told by option_value.
struct OptionRule {
  std::vector<std::string> cmd;
  std::vector<std::string> sub;     // empty: any subcommand
  std::vector<std::string> opts;
  std::vector<std::string> values;  // empty: any value; otherwise beginnings of the value
  // Not read: the letters of the one-letter options in `opts`, each of
  // which takes a value, so that a cluster of letters ends at any of them.
  std::string value_letters;
};

struct OptionTables {
  std::vector<OptionRule> runs_program;  // the command runs a program named in it: unreadable
  std::vector<OptionRule> sends;         // the command sends data away
  std::vector<OptionRule> writes;        // the option's value is a file the command writes
  std::vector<std::string> program_variables;  // upper case; a trailing '*' makes a prefix
};

// A program that runs a command of its own (programs.wrappers).
struct ProgramWrapper {
  std::vector<std::string> cmd;
  std::vector<std::string> sub;         // empty: none; else the first operand must be one (ASCII case ignored)
  std::vector<std::string> value_opts;  // options that take a value
  std::vector<std::string> line_opts;   // options whose value is a command line for a shell
  std::vector<std::string> rest_opts;   // options after which the remaining words are the command
  unsigned operands = 0;                // words between the options and the command
  bool command_words = true;            // the words after the options are a command
  bool reparsed = false;                // those words are joined into a line for a shell
  bool detached = false;                // the command goes on running on its own
};

// Patterns searched in the whole command line when the program is a
// command in it (programs.marks); an empty text is no pattern.
struct ProgramMarks {
  std::vector<std::string> cmd;
  std::string exec;
  std::string remove;  // "delete" in the table
  std::string runs_file;
};

// A program that reaches other hosts (programs.network).
struct NetworkProgram {
  std::vector<std::string> cmd;
  std::vector<std::string> sub;
  std::vector<std::string> when_opts;    // when given, one of these options or words must be present
  std::vector<std::string> folder_opts;  // options naming the folder a server serves
  std::vector<std::string> value_opts;   // options that take the next word, so it is no operand
  std::size_t server_operand = 0;        // lookup: the operand that, when given, names the server asked
  std::string mode;                      // "lookup", "send", "upload", "serve"
};

struct ProgramTables {
  std::vector<std::string> interpreters;    // a trailing '*' makes a prefix
  std::vector<std::string> shells;          // a trailing '*' makes a prefix
  std::vector<std::string> stdin_programs;  // read commands from their input, whatever their operands
  std::vector<ProgramWrapper> wrappers;
  std::vector<ProgramMarks> marks;
  std::vector<NetworkProgram> network;
};

// The readers over any text of the document's shape (the embedded one, or a
// variant in tests). Each accepts its records as objects or as arrays of
// the fields in order, skips members it does not know, and refuses a
// repeated member.
ReadResult<std::vector<Verb>> read_verbs_table(std::string_view text);
ReadResult<RunsFiles> read_runs_files_table(std::string_view text);
ReadResult<OptionTables> read_option_tables(std::string_view text);
ReadResult<ProgramTables> read_program_tables(std::string_view text);

// The embedded tables, parsed on first use.
std::span<const Verb> verbs_table();
const RunsFiles& runs_files_table();
const OptionTables& option_tables();
const ProgramTables& program_tables();

// Look-ups in the embedded program tables by lower-cased command name;
// none (or false) for a name no row lists.
const ProgramWrapper* program_wrapper(std::string_view name);
const ProgramMarks* program_marks(std::string_view name);
const NetworkProgram* network_program(std::string_view name, std::span<const std::string> args);
bool is_stdin_program(std::string_view name);
// Whether a name is in a list whose entries may end in '*' for a prefix.
bool listed_name(std::span<const std::string> list, std::string_view name);

// The rules of the embedded option tables that name a command, per list
// and in table order; all empty for a command no rule names. Looked up
// through an index built once, so a command costs one hash look-up.
struct CommandOptionRules {
  std::vector<const OptionRule*> runs_program;
  std::vector<const OptionRule*> sends;
  std::vector<const OptionRule*> writes;
};
const CommandOptionRules& option_rules(std::string_view command);

// Every `files` entry of every build row, in row order, lower-cased,
// repeats kept.
std::span<const std::string> task_file_names();

// Whether a path key names a task file a build tool runs: anything under
// .git/hooks or .husky, or a key that is, or ends in "/" and, a task-file
// name. Names ending in "/*" only match through the two folder tests.
bool is_build_task_file(std::string_view key);

// Whether `key` (a lower-cased path) names a file that a "**/" entry of the
// table takes in: `pattern` is the entry after "**/", a name whose '*'
// stand for any text within the file's own name ("conftest.py",
// "*.go", "test_*.py", "*.test.*").
bool anywhere_name_matches(std::string_view key, std::string_view pattern);

}  // namespace korva
