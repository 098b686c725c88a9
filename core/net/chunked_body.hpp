#pragma once
// Chunked transfer coding of HTTP/1.1 replies.

#include <string>
#include <string_view>

namespace korva {

// The chunk payloads of a body sent with chunked transfer coding (the bytes
// after the blank line that ends the head), joined. Extensions after ";"
// are ignored; a size line that does not read counts as 0. Reading stops at
// the last chunk, at a chunk longer than what remains (a body cut short), or
// when no CR LF is left; trailers and a short chunk are not returned.
std::string dechunk_body(std::string_view body);

}  // namespace korva
