#pragma once
// Tildes that name a folder of the shell's stack rather than a home:
// bash reads ~+ as the working folder, ~- as the one before it and ~N (or
// ~+N, ~-N) as an entry of the folder stack.

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

// The length of such a tilde at the start of `w`, followed by '/' or
// nothing; 0 when there is none.
std::size_t stack_tilde_length(std::string_view w);

// The word with such a tilde (at its start, or after the '=' of an
// assignment) spelled as the variable bash takes it from: $PWD, $OLDPWD,
// ${DIRSTACK[N]}. The word as it is when it holds none.
std::string with_stack_tilde_spelled(std::string_view w);

}  // namespace korva
