#pragma once
// Looking inside a shell command line the same shallow way everywhere. This
// header holds the words themselves: the simple commands a line is made
// of, the words of one of them, the command name a word gives, and the
// filters that tell options from paths. The reader's other parts have
// headers of their own and are included here for the callers that want
// the whole reader: the wrappers in front of the real command
// (wrappers.hpp), the substitutions inside a line (substitutions.hpp),
// brace expansion (braces.hpp), the files a line writes (writes.hpp) and
// the folder it runs in (folders.hpp).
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

#include "core/action/shell/braces.hpp"
#include "core/action/shell/folders.hpp"
#include "core/action/shell/substitutions.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/shell/writes.hpp"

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

// The word a chunk of shell_chunks reads as: unquote_word of the chunk
// without its outer quotes.
std::string chunk_word(std::string_view chunk);

// The last part of the word after '/' or '\', lower-cased, without one
// trailing ".exe".
std::string command_name(std::string_view word);

// The words of a simple command as they stand in the text, quotes kept:
// white space outside quotes separates them; an unclosed quote runs to
// the end. Views into `text`.
std::vector<std::string_view> shell_chunks(std::string_view text);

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

}  // namespace korva
