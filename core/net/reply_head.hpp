#pragma once
// The one writer of reply heads for the system's servers: the service's
// loopback API and the broker's listener. A reply always states its length
// and is never chunked or compressed; whether the connection goes on, and
// for how long, is the server's to say.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

// What a reply tells the client about a connection that stays open.
struct KeepAlive {
  std::chrono::seconds idle{0};
  std::size_t max_requests = 0;
};

struct ReplyHead {
  int status = 200;
  // The reason phrase; empty: status_reason(status).
  std::string_view reason;
  std::size_t content_length = 0;
  // Names the JSON content type.
  bool json = false;
  // The header a reply to HEAD carries.
  bool accept_ranges = false;
  // Further headers, written as given between the content type and the
  // length; the caller has checked them.
  std::span<const std::pair<std::string, std::string>> headers;
  // None: the connection closes after this reply ("Connection: close").
  std::optional<KeepAlive> keep_alive;
};

// Appends the status line, the headers and the blank line: Accept-Ranges,
// Content-Type, the further headers, Content-Length, then Connection: close
// or Keep-Alive, in that order.
void append_reply_head(std::string& out, const ReplyHead& head);

// The reason phrase of a status for the reply line.
std::string_view status_reason(int status);

}  // namespace korva
