#pragma once
// A broken invariant that the system treats as fatal goes through fatal():
// it runs the installed handler (the service writes its crash record there)
// and then aborts the process. Bad input never comes here.

#include <source_location>
#include <string_view>

namespace korva {

// The handler receives the message and where fatal() was called. It must not
// return control by throwing; whatever it does, the process aborts after it.
using FatalHandler = void (*)(std::string_view message, const std::source_location& where);

// Installs the handler and gives back the one it replaced (none at first).
FatalHandler set_fatal_handler(FatalHandler handler);

[[noreturn]] void fatal(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace korva
