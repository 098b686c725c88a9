/*
 * Reads HTTP/1.1 replies in two ways. For a reply already complete, the functions find the status,
 * cut head from body and undo chunking if the head names it. For a reply still arriving,
 * StatedLengthReply waits for the blank line, has the head checked once by read_stated_head, and
 * then only compares byte counts. Both ways share read_status.
 */
#include "core/net/http_reply.hpp"

#include <charconv>

#include "core/foundation/ascii_text.hpp"
#include "core/net/chunked_body.hpp"

namespace korva {

std::optional<std::uint16_t> read_status(std::string_view reply) {
  const auto digit = [&](std::size_t at) { return at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; };
  // The positions are fixed: in "HTTP/1.1 200" the version digits are at 5 and 7, the space at 8
  // and the code at 9 to 11. The size test guards the direct indexing after it.
  if (!reply.starts_with("HTTP/") || !digit(5) || reply.size() < 12 || reply[6] != '.' || !digit(7) ||
      reply[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) {
    return std::nullopt;
  }
  if (reply.size() > 12 && reply[12] != ' ' && reply[12] != '\r' && reply[12] != '\n') return std::nullopt;
  const auto status = static_cast<std::uint16_t>((reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0'));
  if (status < 100) return std::nullopt;
  return status;
}

ReplyParts split_reply(std::string_view reply) {
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) return ReplyParts{reply, {}, false};
  return ReplyParts{reply.substr(0, blank), reply.substr(blank + 4), true};
}

bool head_says_chunked(std::string_view head) {
  // The header lines after the status line; the last coding a
  // Transfer-Encoding header names is the one applied last.
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t start = pos + 2;
    // Moved on before any `continue`, so a skipped line cannot be read again.
    pos = head.find("\r\n", start);
    const std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "transfer-encoding")) continue;
    std::string_view value = line.substr(colon + 1);
    // For "gzip, chunked" only " chunked" is left; for "chunked, gzip" it is " gzip", which does
    // not match.
    if (const std::size_t comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
    if (ascii_iequals(trim_blanks(value), "chunked")) return true;
  }
  return false;
}

std::string reply_body(std::string_view head, std::string_view body) {
  // A fault in the chunks is not reported: the caller gets the payload of the whole chunks before
  // it.
  return head_says_chunked(head) ? dechunk_body(body) : std::string(body);
}

std::optional<StatedHead> read_stated_head(std::string_view head, std::size_t max_body) {
  const std::optional<std::uint16_t> status = read_status(head);
  if (!status) return std::nullopt;
  std::optional<std::size_t> length;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, end == std::string_view::npos ? head.npos : end - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim_blanks(line.substr(colon + 1));
      if (ascii_iequals(name, "content-length")) {
        std::size_t n = 0;
        // For an unsigned type from_chars takes no sign, so "+5" fails, as do an empty value and
        // one too large. "5x" stops at the "x", which the test of `q` catches.
        const auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Two different lengths leave the body's end uncertain.
        if (e != std::errc() || q != value.data() + value.size() || (length && *length != n)) return std::nullopt;
        length = n;
      } else if (ascii_iequals(name, "transfer-encoding")) {
        return std::nullopt;
      }
    }
    pos = end;
  }
  // The optional tells a stated length of 0, which is accepted, from no length at all.
  if (!length || *length > max_body) return std::nullopt;
  return StatedHead{*status, *length};
}

ReplyProgress StatedLengthReply::take(std::string_view received) {
  if (!head_) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      return received.size() > max_head_ ? ReplyProgress::refused : ReplyProgress::more;
    }
    head_ = read_stated_head(received.substr(0, end), max_body_);
    if (!head_) return ReplyProgress::refused;
    body_start_ = end + 4;
  }
  // Needs `received` to hold everything from the first byte on, never less than before, or the
  // subtraction would wrap. With a body start of 43 and a length of 7, 49 bytes give more and 50
  // give whole.
  return received.size() - body_start_ >= head_->length ? ReplyProgress::whole : ReplyProgress::more;
}

}  // namespace korva
