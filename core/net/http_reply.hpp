#pragma once
// The one reader of HTTP/1.1 replies for every outbound client of the
// service and its programs: the status line, the split of head and body,
// the header lines, chunked bodies, and replies that state their length.
//
// The status line is read by one rule, RFC 9112's, for every client.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/local_client.hpp"

namespace korva {

// The status code of the reply: its first line must be "HTTP/" and a digit,
// ".", a digit, one space and three digits (100 or more), followed by a
// space, the line's end or the end of the text. None for anything else.
std::optional<std::uint16_t> read_status(std::string_view reply);

// A reply cut at the first blank line (CR LF CR LF). Without one, the head
// is the whole reply, the body is empty and `whole_head` is false.
struct ReplyParts {
  std::string_view head;
  std::string_view body;
  bool whole_head = false;
};
ReplyParts split_reply(std::string_view reply);

// True when a Transfer-Encoding header of the head (names and codings in any
// letter case) names chunked as its last coding.
bool head_says_chunked(std::string_view head);

// The body as the head says it was sent: dechunked when the head says
// chunked (see head_says_chunked), otherwise as it is.
std::string reply_body(std::string_view head, std::string_view body);

// What the head of a reply that states its length says.
struct StatedHead {
  std::uint16_t status = 0;
  std::size_t length = 0;
};

// The head (without its blank line) of a reply that must state its length:
// an exact status line, then header lines split at CR LF, each name before
// its first ':' compared in ASCII lower case and each value trimmed of
// blanks and tabs. None for a bad status line, a Content-Length that is not
// a plain decimal number, two different lengths, any Transfer-Encoding, no
// length, or a length above `max_body`.
std::optional<StatedHead> read_stated_head(std::string_view head, std::size_t max_body);

// Follows a reply that states its length as its bytes arrive, for a
// loopback call's reader: more until the head and the whole body it states
// have come (bytes past the body are left alone). A head longer than
// `max_head` without its blank line, or one read_stated_head refuses, is
// refused.
class StatedLengthReply {
 public:
  StatedLengthReply(std::size_t max_head, std::size_t max_body) : max_head_(max_head), max_body_(max_body) {}

  // Told every byte received so far.
  ReplyProgress take(std::string_view received);

  // Once whole: the status and the body within the bytes received.
  std::uint16_t status() const { return head_ ? head_->status : 0; }
  std::string_view body(std::string_view received) const {
    return head_ ? received.substr(body_start_, head_->length) : std::string_view();
  }

 private:
  std::size_t max_head_;
  std::size_t max_body_;
  std::optional<StatedHead> head_;
  std::size_t body_start_ = 0;
};

}  // namespace korva
