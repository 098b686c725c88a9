#pragma once
// Two tests of the shell-command classifier that are written out by hand
// instead of as regular expressions: a backtracking engine would need time
// that grows with the square of a long command for either of them.

#include <string_view>

namespace korva {

// A here-document, here-string or process substitution fed to an
// interpreter, after any options: the text matches, case ignored,
//   \b(sh|bash|zsh|dash|ksh|fish|pwsh|powershell|cmd|python[0-9.]*|py|node|
//      nodejs|deno|bun|perl|ruby|php|lua|osascript)(\.exe)?\s+(-\S+\s+)*
//   (<<<|<\(|<<-?\s*\S)
// Characters outside ASCII never count as word characters here, which can
// only find more interpreters, never fewer.
bool feeds_inline_script(std::string_view text);

// The first two parts of a JSON Web Token anywhere in the text: "eyJ" and at
// least 10 more base64url characters, a dot, at least 10 base64url
// characters and a dot.
bool has_web_token(std::string_view text);

}  // namespace korva
