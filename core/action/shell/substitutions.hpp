#pragma once
// The commands the shell runs inside a command line before it runs the
// line itself. Text only; what cannot be delimited with certainty is
// reported, never guessed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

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

}  // namespace korva
