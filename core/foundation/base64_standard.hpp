#pragma once
// Strict reading of standard base64, for keys and signed texts whose one
// spelling matters: the standard alphabet, canonical '=' padding and nothing
// else.

#include <optional>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva {

// The bytes of the text when it is exactly what base64_encode writes for
// them; none otherwise.
std::optional<Bytes> base64_standard_decode(std::string_view text);

}  // namespace korva
