#pragma once
// Small shared helpers of the tool's commands: the flags they share and
// printing.

#include <span>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

// Text from outside (an agent, a settings file) made safe for one terminal
// line: bytes that are not UTF-8 replaced, control characters and the
// invisible or direction-changing ones written as \xNN or \u{NNNN}, so the
// text cannot move the cursor, hide words or change the terminal.
std::string terminal_text(std::string_view text);

// Writes the line and a line break to standard output.
void print_line(std::string_view line);

// Writes "korva: " and the message to standard error; gives 1.
int print_failure(std::string_view message);

// The JSON text and a line break on standard output, keys in byte order.
void print_json(const Json& value);

// True when every word is one of the allowed flags (each at most once);
// `seen` gets the ones given.
bool read_flags(std::span<const std::string_view> args, std::span<const std::string_view> allowed,
                std::span<bool> seen);

}  // namespace korva
