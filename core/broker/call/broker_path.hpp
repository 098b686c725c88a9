#pragma once
// The broker's one reading of a request path. Every brokered request is read
// here before anything looks at its path, so that the classifier, the
// decision and the upstream service all see the same segments: encoded
// slashes, dots and backslashes cannot make one path name two things.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

// The two forms of a path that reads. Both begin with "/" and carry the
// received query, unchanged, after a "?" when there was one.
struct BrokerPath {
  std::string decoded;  // the segments as text
  std::string encoded;  // the same segments, each byte re-encoded

  friend bool operator==(const BrokerPath&, const BrokerPath&) = default;
};

// Reads a path: refused (none) for a control character (below U+0020 or
// U+007F to U+009F) or text that is not UTF-8 anywhere, a backslash in the
// path part, a "#" anywhere, a "%" without two hexadecimal digits, decoded
// bytes that are not UTF-8, a decoded "%", backslash, "?", "#" or control
// character (so double encoding is refused), or a ".." above the root. Empty and "."
// segments are dropped and ".." removes the segment before it; a path that
// ends in "/" keeps one final "/" unless nothing else is left.
std::optional<BrokerPath> normalize_broker_path(std::string_view path);

// The byte itself when it is an ASCII letter or digit or one of
// "-._~:@,;=+$!*'()"; otherwise "%" and two upper-case hexadecimal digits.
std::string percent_encode_byte(unsigned char byte);

// The part before the first "?", without its leading and trailing "/",
// split at "/". An empty part gives one empty segment.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace korva
