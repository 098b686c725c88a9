#pragma once
// Looking inside a shell command line the same shallow way everywhere: the
// simple commands it is made of, the words of one of them, the wrappers in
// front of the real command (sudo, env, timeout, npx ...), the files it
// writes, and the folder it runs in after its leading cd steps.
//
// There is no variable expansion, globbing or real shell grammar here; what
// cannot be read this way is left to the shell-command classifier to call
// unreadable. Nothing here fails: odd input gives fewer words, fewer targets
// or an "elsewhere" verdict.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The chunks between "&&", "||", ";", "|", line breaks and a single "&",
// trimmed, empty ones dropped. Quotes are not respected.
std::vector<std::string> split_simple_commands(std::string_view command);
// The same chunks as views into `command`.
std::vector<std::string_view> simple_command_views(std::string_view command);

// The chunks of simple_command_views, except that a separator inside
// quotes the shell closes with certainty does not cut: single quotes, and
// double quotes that hold no backslash, backquote or expansion other than
// a plain $NAME. Where the quoting cannot be followed with certainty (a
// backslash or backquote, $( ${ $[ $' $", "((", a here-document, a comment,
// or a quote left open), the chunks are those of simple_command_views.
struct QuotedCommand {
  std::string_view text;
  bool quoted_separator = false;  // a separator stands inside its quotes
};
std::vector<QuotedCommand> quote_aware_command_views(std::string_view command);

// Words of a simple command: white space separates words outside quotes; a
// double- or single-quoted run belongs to the word without its quotes; a
// pair of empty quotes gives an empty word; an unclosed quote runs to the
// end. Backslashes are ordinary characters.
std::vector<std::string> shell_words(std::string_view text);

// The word without any quote characters. A backslash stays when the word
// looks like a path; otherwise it is dropped and the character after it is
// kept literally.
std::string unquote_word(std::string_view word);

// The last part of the word after '/' or '\', lower-cased, without one
// trailing ".exe".
std::string command_name(std::string_view word);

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
};
CommandPosition find_command(std::span<const std::string> words);

// The words of a simple command as they stand in the text, quotes kept:
// white space outside quotes separates them; an unclosed quote runs to
// the end. Views into `text`.
std::vector<std::string_view> shell_chunks(std::string_view text);

// The commands the shell runs inside a command line before or while it
// runs the line itself: the bodies of $( ), backquotes, <( ) and >( ), in
// the line, in double quotes and in here-documents with an unquoted
// delimiter. Only the outermost ones are listed; what is nested inside a
// body is found when that body is read in turn. Text in single quotes, in
// $' ' and behind a backslash is not expanded and not listed.
struct SubstitutionScan {
  std::vector<std::string> commands;
  // Something the shell would open that cannot be delimited with
  // certainty: an unclosed quote or substitution, nesting deeper than
  // followed, a case statement inside a substitution, a here-document
  // without a delimiter.
  bool unreadable = false;
  // "$(" or a backquote that the shell keeps as plain text (in single
  // quotes, escaped, in a quoted here-document): harmless unless some
  // later evaluation reads it again.
  bool quoted_code = false;
};
SubstitutionScan find_substitutions(std::string_view command);

// Brace expansion as bash does it before running a command: "{a,b}" and
// "{1..3}" outside quotes and not part of "${". Whether the word as
// written (quotes kept) holds one; cheap for a word without '{'.
bool has_brace_expansion(std::string_view word);
// The words bash makes of the word as written, quotes kept, in order; the
// word itself when it holds no expansion. None when the expansion makes
// more than 64 words or nests deeper than followed: the word cannot then
// be read.
std::optional<std::vector<std::string>> expand_braces(std::string_view word);
// The simple command with every word expanded, the words joined by single
// blanks; none when a word cannot be expanded within the bounds.
std::optional<std::string> expand_braces_in_line(std::string_view line);

// The files the simple command writes, as written in it: redirect targets
// first, then the command's own targets (tee, sed -i, cp, Set-Content ...),
// then the files its output options and operands name (output_targets in
// shell_options).
std::vector<std::string> write_targets(std::string_view simple_command);

// A whole command line read once for what it writes: its simple commands
// (split_simple_commands) and, for each, its write_targets and the folders
// under which it reads files it has not named (found_file_roots). Several
// steps of one decision need exactly this; they share one reading instead
// of each splitting the line again. Only text goes in, so the reading says
// nothing about the file system and may be shared freely within the
// decision.
struct CommandWrites {
  std::string command;                             // the line it was read from
  std::vector<std::string> simple;                 // split_simple_commands(command)
  std::vector<std::vector<std::string>> targets;   // write_targets(simple[i])
  std::vector<std::vector<std::string>> found_roots;  // found_file_roots(command)[i]
};

// For each simple command of the line (as split_simple_commands gives
// them), the folders under which it reads the contents of files it did not
// name: what find, fd or diff read for it (found_files in shell_options),
// and the files named by what find, ls and the like print when those names
// reach it through a pipe, through xargs or as a substitution among its
// words, unless it only handles the names. Names written to a file that a
// later step of the line may read count as read by the step that wrote
// them. Roots as written; "." is the folder the step runs in, "/" anywhere
// (names found after a folder change inside a substitution).
std::vector<std::vector<std::string>> found_file_roots(std::string_view command);
CommandWrites read_command_writes(std::string_view command);

// The command cut at white space and at ';', '&', '>' and '|', empty chunks
// dropped: every word that might name a path.
std::vector<std::string> command_words(std::string_view command);

// Argument filters.
bool is_option(std::string_view word);    // "-x", "--long"; not a lone "-"
bool is_switch(std::string_view word);    // any "-..." and Windows switches such as /s, /q, /f1
bool is_path_arg(std::string_view word);  // not an option, and not a short "/x" switch
// The words that pass is_path_arg, after the first `skip` of them.
std::vector<std::string> path_args(std::span<const std::string> words, std::size_t skip);
// The index of the first word at or after `from` that is not a switch; the
// word count when there is none.
std::size_t next_non_switch(std::span<const std::string> words, std::size_t from);

struct FolderVerdict {
  std::string start_folder;  // the working folder as reported
  std::string run_folder;    // after the leading cd steps, with '\' separators
  std::string note;          // empty, the cd target not followed, or "another folder"
  bool elsewhere = false;    // the command moves to a folder that cannot be told
};

// Follows the cd steps at the start of the command (at most nine) from the
// working folder. Any step that cannot be followed, and any later change of
// folder, makes the command count as running in another folder.
FolderVerdict command_leaves_project(std::string_view command, std::string_view working_folder,
                                     std::optional<std::string_view> home_folder);

// The folder a cd to `target` reaches from `current`, in Windows form; none
// when it cannot be told from the text (variables, "-", wildcards, a root
// path that is not a drive, a relative path without a current folder).
std::optional<std::string> resolve_cd_target(std::optional<std::string_view> current, std::string_view target,
                                             std::optional<std::string_view> home_folder);

}  // namespace korva
