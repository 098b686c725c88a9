#pragma once
// Keeping the person's real key out of what a service sends back. A service
// that echoes the credential it was given (an error that quotes the
// Authorization header, a debug member, a redirect that carries it) would
// otherwise hand the agent the very key the broker exists to keep from it.

#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The texts a reply may carry the key as: as written, JSON-escaped,
// URL-encoded (either letter case of the hex digits), in hex, and in
// standard and URL-safe base64 at each of the three byte offsets it can
// start at inside a longer encoded text (the characters that depend on the
// key's bytes alone, so "key:" of HTTP Basic and a key inside an encoded
// document are found too). Longest first; derived forms shorter than 8
// characters are left out, as text that short would match by chance.
std::vector<std::string> key_forms(std::string_view key);

// The text with every form of the key replaced by `mark`. An empty key
// changes nothing.
std::string scrub_key(std::string_view text, std::string_view key, std::string_view mark);

// Whether the text holds the key in any of its forms.
bool holds_key(std::string_view text, std::string_view key);

}  // namespace korva
