#pragma once
// Full Unicode lower-casing for the text the classifiers compare: paths,
// command names and command segments.

#include <string>
#include <string_view>

namespace korva {

// The text lower-cased with the full Unicode mappings (one character may
// become several, and a final capital sigma becomes the final form). Pure
// ASCII takes a fast path. Bytes that are not valid UTF-8 are kept as they
// are, so text from a command line never loses its shape.
std::string lower_case(std::string_view text);

// ASCII letters only; everything else is kept byte for byte.
std::string ascii_lower(std::string_view text);

}  // namespace korva
