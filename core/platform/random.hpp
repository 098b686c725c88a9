#pragma once
// Bytes from the operating system's random source.

#include <cstddef>

#include "core/foundation/codec.hpp"

namespace korva {

// Exactly n random bytes from getrandom(2). A failing random source is fatal:
// no partly filled or zero bytes are ever handed out.
Bytes random_bytes(std::size_t n);

}  // namespace korva
