#pragma once
// The text of the OpenSSL library's error queue, for failures that are
// reported with "the library's text".

#include <string>
#include <string_view>

namespace korva {

// The reason of the earliest error in this thread's OpenSSL queue (for
// example "certificate verify failed"), or `fallback` when the queue is
// empty. Empties the queue either way.
std::string openssl_error_text(std::string_view fallback);

}  // namespace korva
