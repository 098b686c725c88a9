#pragma once
// Brace expansion as bash does it before a command runs, bounded in the
// number of words and the nesting it follows.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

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

// Whether a command is past what the reader follows within its time
// bound: a word whose wildcards span more folders than any real path
// (each is a look-up of its own), more wildcards than a line needs, or
// braces nested deeper than any real use. Such a command is unreadable.
bool exceeds_reading_bounds(std::string_view command);

}  // namespace korva
