/*
 * Turns the raw bytes of a request head into a RequestHead or a refusal status. While a buffer
 * fills, find_head_end tells whether the head is complete and unfinished_head_refusal whether
 * waiting still makes sense; parse_request_head then takes the bytes up to the offset found. It
 * cuts them into CRLF lines before it reads any, and settles the body's length and the
 * connection's end only after the last header, so header order doesn't matter. No state is kept
 * between calls.
 */
#include "core/net/http_request_head.hpp"

#include <array>
#include <limits>

#include "core/foundation/ascii_text.hpp"

namespace korva {
namespace {

// Compared by exact case, so "get" is unknown.
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",  "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// A character of a header name (RFC 9110 "tchar").
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower ('A' 0x41 becomes 'a' 0x61); only letters land in
  // this range, so bytes from 0x80 up fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether a comma-separated header value names this token (any case).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Whole elements are compared, so "closed" does not name "close". Without a comma the count is
    // npos and substr takes all that is left.
    if (ascii_iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

struct Length {
  std::uint64_t value = 0;
  bool too_large = false;
};

// A plain decimal number of at least one digit; none for anything else.
std::optional<Length> decimal_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Length out;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Digits after an overflow are still checked, so a long number with a letter at its end is
    // malformed, not too large.
    if (out.too_large) continue;
    // Asks whether value * 10 + digit would pass the maximum, without computing it. For
    // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
    // goes on; with a final 6 the bound drops to 1844674407370955160 and the length is too large.
    if (out.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      out.too_large = true;
      continue;
    }
    out.value = out.value * 10 + digit;
  }
  return out;
}

bool parse_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  // Exactly two spaces are taken: a third one, doubled or trailing, makes it unclear where the
  // target ends.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (!known || target.empty()) return false;
  for (char c : target) {
    if (is_control(static_cast<unsigned char>(c))) return false;
  }
  if (version == "HTTP/1.0") {
    head.http_1_0 = true;
  } else if (version != "HTTP/1.1") {
    return false;
  }
  head.method = method;
  head.target = target;
  return true;
}

}  // namespace

// The view points into this head's own strings, so it is good only while the head lives and its
// headers stay unchanged.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = buffer.find('\n', from);
    if (lf == std::string_view::npos) return std::nullopt;
    // A bare line feed ends the head here: it is refused as malformed
    // rather than waited past.
    if (lf == 0 || buffer[lf - 1] != '\r') return lf + 1;
    // The previous line feed sits two bytes back when the line between is empty. A head that opens
    // with CR LF does not end there, as lf is 1; parse_request_head refuses it later.
    if (lf >= 3 && buffer[lf - 2] == '\n' && buffer[lf - 3] == '\r') return lf + 1;
    from = lf + 1;
  }
}

std::optional<int> unfinished_head_refusal(std::string_view buffered) {
  // The extra byte is the CR of a line at the limit: 8193 bytes may still be 8192 and a CR, while
  // 8194 without a line feed cannot be.
  if (buffered.size() > kMaxRequestLineBytes + 1 && buffered.find('\n') == std::string_view::npos) return 414;
  if (buffered.size() > kMaxHeadBytes) return 431;
  return std::nullopt;
}

std::expected<RequestHead, HeadRefusal> parse_request_head(std::string_view head) {
  const auto refuse = [](int status) { return std::unexpected(HeadRefusal{status}); };
  if (head.size() > kMaxHeadBytes) return refuse(431);
  RequestHead out;
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) {
      // Bytes after the last line feed: the head did not end where it
      // should.
      if (at != head.size()) return refuse(400);
      break;
    }
    // Testing lf == at first keeps head[lf - 1] in bounds when the very first byte is a line feed.
    if (lf == at || head[lf - 1] != '\r') return refuse(400);
    const std::string_view line = head.substr(at, lf - 1 - at);
    if (line.find('\r') != std::string_view::npos) return refuse(400);
    lines.push_back(line);
    at = lf + 1;
  }
  // The request line, the headers and the empty line that ends them.
  if (lines.size() < 2 || !lines.back().empty()) return refuse(400);
  lines.pop_back();
  // Measured before parsing, so an overlong request line gets 414 even if it is malformed too.
  if (lines.front().size() > kMaxRequestLineBytes) return refuse(414);
  if (!parse_request_line(lines.front(), out)) return refuse(400);
  if (lines.size() - 1 > kMaxHeaderCount) return refuse(431);

  std::optional<Length> length;
  int transfer_encodings = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() > kMaxHeaderLineBytes) return refuse(431);
    // An empty line here would have ended the head; a line that starts
    // with a blank continues the one before (obsolete folding), which
    // readers disagree on.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return refuse(400);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400);
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c))) return refuse(400);
    }
    // Only the first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    for (char c : value) {
      if (c != '\t' && is_control(static_cast<unsigned char>(c))) return refuse(400);
    }
    // The pair holds strings of its own, so the result outlives the buffer that head views.
    out.headers.emplace_back(name, value);

    if (ascii_iequals(name, "Content-Length")) {
      const std::optional<Length> stated = decimal_length(value);
      if (!stated) return refuse(400);
      // Lengths are compared as numbers, not as text: "2" and "0002" agree.
      if (length && (length->too_large != stated->too_large || length->value != stated->value)) return refuse(400);
      length = stated;
    } else if (ascii_iequals(name, "Transfer-Encoding")) {
      // The count refuses a second Transfer-Encoding header even when both say chunked.
      if (++transfer_encodings > 1 || !ascii_iequals(value, "chunked")) return refuse(400);
      out.chunked = true;
    } else if (ascii_iequals(name, "Connection")) {
      if (lists_token(value, "close")) out.close = true;
    } else if (ascii_iequals(name, "Expect")) {
      out.has_expect = true;
      if (ascii_iequals(value, "100-continue")) out.expects_continue = true;
    }
  }
  // Both would let the client and the service see different bodies.
  if (out.chunked && length) return refuse(400);
  if (length) {
    out.content_length_too_large = length->too_large;
    // A length that is too large leaves content_length empty, just like no length at all; a caller
    // has to look at the flag to tell them apart.
    if (!length->too_large) out.content_length = length->value;
  }
  if (out.http_1_0) {
    bool keep = false;
    // Looks through every Connection header, not just the first. Asking to keep the connection
    // never clears a close set above, so "keep-alive, close" still closes.
    for (const auto& [n, v] : out.headers) keep = keep || (ascii_iequals(n, "Connection") && lists_token(v, "keep-alive"));
    if (!keep) out.close = true;
  }
  return out;
}

}  // namespace korva
