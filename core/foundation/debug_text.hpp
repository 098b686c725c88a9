#pragma once
// Texts quoted the way a debugging print shows them, for error names that
// carry a message (such as Db("...")) and for descriptions inside error
// texts: quotation marks, backslashes and control characters are escaped,
// so whatever the text holds, the message stays one line.

#include <string>
#include <string_view>

namespace korva {

// Appends the text between double quotes: \" \\ \n \r \t \0, other control
// characters (U+0000-U+001F, U+007F-U+009F) as \u{x}, everything else as it
// is. Broken UTF-8 is shown with U+FFFD in its place.
void append_debug_quoted(std::string& out, std::string_view text);

std::string debug_quoted(std::string_view text);

}  // namespace korva
