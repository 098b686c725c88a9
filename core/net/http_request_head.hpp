#pragma once
// Reading the head of a request a client sends, for both of the system's
// servers (the service's loopback API and the broker's listener): the
// request line and the headers. The head is hostile input: every size is
// bounded, no number can overflow, and whatever cannot be read with
// certainty is refused rather than guessed at (a request whose end is
// unsure would let the next request be read from the wrong place, and a
// server that reads a body differently from the program behind it decides
// on other bytes than the ones that program acts on).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

// The longest request line taken; a longer one is refused with 414.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
// The longest header line taken, and the most headers in one request.
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderCount = 100;
// The whole head, request line and headers and the blank line included.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  bool http_1_0 = false;
  // As received, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The length the request states for its body: none when it states none
  // or sends its body in chunks.
  std::optional<std::uint64_t> content_length;
  // Set when the stated length is larger than any body the service takes
  // (the number itself may not fit in 64 bits).
  bool content_length_too_large = false;
  bool chunked = false;
  // The client asked to close the connection after this request (or spoke
  // HTTP/1.0 without asking to keep it).
  bool close = false;
  bool has_expect = false;
  bool expects_continue = false;

  // The value of the first header with this name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a head is refused: the status the client is answered with.
struct HeadRefusal {
  int status = 400;
};

// Where the head ends in `buffer`: the offset just past the blank line, or
// none while it has not fully arrived.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// While a head has not ended: the status it is refused with when the bytes
// buffered so far can no longer make a head that is taken (414 for a
// request line longer than kMaxRequestLineBytes, 431 for a head over
// kMaxHeadBytes); none while it may still end well.
std::optional<int> unfinished_head_refusal(std::string_view buffered);

// Reads a whole head, its blank line included. A request line over
// kMaxRequestLineBytes is refused with 414; a head with too many or too
// long headers with 431; anything malformed (an unknown method or version,
// a line not ended by CRLF, a header without a name, white space before
// the colon, a folded header, a Content-Length that is not a plain
// decimal number or that two headers state differently, a Transfer-Encoding
// other than chunked, a Transfer-Encoding beside a Content-Length) with 400.
std::expected<RequestHead, HeadRefusal> parse_request_head(std::string_view head);

}  // namespace korva
