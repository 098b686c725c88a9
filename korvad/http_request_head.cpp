/*
 * Turns the raw bytes of an HTTP/1.x request into a parsed head and a decoded body. find_head_end
 * tells how many buffered bytes the head takes, and parse_request_head expects exactly those
 * bytes, returning either a RequestHead or the status to refuse with. A chunked body then goes
 * through ChunkedDecoder, which keeps its place between calls and removes what it has used from
 * the caller's buffer. Parsing is strict throughout: a line must end in CR LF, and a head that two
 * readers could understand differently is refused.
 */
#include "korvad/http_request_head.hpp"

#include <array>
#include <limits>

namespace korva {
namespace {

// The longest chunk-size line, extensions included, and the most trailer
// bytes after the last chunk.
constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::size_t kMaxTrailerBytes = 8192;

// Compared exactly, case included, so "get" is refused. The array size must match the entries: a
// spare slot would be an empty view and would match an empty method.
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",  "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A character of a header name (RFC 9110 "tchar").
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, as 0x41 'A' becomes 0x61 'a'; no byte but a
  // letter lands in the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The parameter must be unsigned: as a signed char, a byte from 0x80 up would be negative and
// count as a control.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value names this token (any case).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Without a comma the count is npos, so substr takes all that is left. In "keep-alive, Close"
    // the second pass compares "Close" once its blank is trimmed.
    if (iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Keeps a well-formed number that does not fit in 64 bits apart from a malformed one. Once
// too_large is set, value holds only the digits read before the overflow.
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
    // The remaining characters are still checked, so an overlong number with a letter at its end
    // counts as malformed, not as too large.
    if (out.too_large) continue;
    // Tested before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the maximum and passes, while 6 is too large.
    if (out.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      out.too_large = true;
      continue;
    }
    out.value = out.value * 10 + digit;
  }
  return out;
}

// Fills the head only after every part has passed, so a false result leaves it unchanged.
bool parse_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused rather than
  // guessed at.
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

// With repeated headers the first one wins. The view points into headers, so it lasts only as long
// as that entry is left alone.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Returns a byte count that includes the final line feed, or none while the head is incomplete.
// "GET / HTTP/1.1" and two CR LF pairs have line feeds at 15 and 17, and the second gives 18.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = buffer.find('\n', from);
    if (lf == std::string_view::npos) return std::nullopt;
    // A bare line feed ends the head here: it is refused as malformed
    // rather than waited past.
    if (lf == 0 || buffer[lf - 1] != '\r') return lf + 1;
    if (lf >= 3 && buffer[lf - 2] == '\n' && buffer[lf - 3] == '\r') return lf + 1;
    from = lf + 1;
  }
}

std::expected<RequestHead, HeadRefusal> parse_request_head(std::string_view head) {
  const auto refuse = [](int status) { return std::unexpected(HeadRefusal{status}); };
  if (head.size() > kMaxHeadBytes) return refuse(431);
  RequestHead out;
  // These views point into the caller's bytes; what outlives the call has to be copied into out.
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
    // The first test also keeps lf - 1 from wrapping when the head begins with a line feed.
    if (lf == at || head[lf - 1] != '\r') return refuse(400);
    const std::string_view line = head.substr(at, lf - 1 - at);
    if (line.find('\r') != std::string_view::npos) return refuse(400);
    lines.push_back(line);
    at = lf + 1;
  }
  // The request line, the headers and the empty line that ends them.
  if (lines.size() < 2 || !lines.back().empty()) return refuse(400);
  lines.pop_back();
  if (lines.front().size() > kMaxRequestLineBytes) return refuse(414);
  if (!parse_request_line(lines.front(), out)) return refuse(400);
  // The request line is still in the list, hence the one taken off.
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
      // A blank is not a token character, so "Host : x" is refused here too.
      if (!is_token_char(static_cast<unsigned char>(c))) return refuse(400);
    }
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    for (char c : value) {
      if (c != '\t' && is_control(static_cast<unsigned char>(c))) return refuse(400);
    }
    out.headers.emplace_back(name, value);

    if (iequals(name, "Content-Length")) {
      const std::optional<Length> stated = decimal_length(value);
      if (!stated) return refuse(400);
      // A repeated length is accepted only if it is the same number: "5" and "05" agree, "5" and
      // "6" do not. A list such as "5, 5" already failed as a decimal.
      if (length && (length->too_large != stated->too_large || length->value != stated->value)) return refuse(400);
      length = stated;
    } else if (iequals(name, "Transfer-Encoding")) {
      // Only a single, plain "chunked" passes; "gzip, chunked" or a second such header is refused.
      if (++transfer_encodings > 1 || !iequals(value, "chunked")) return refuse(400);
      out.chunked = true;
    } else if (iequals(name, "Connection")) {
      if (lists_token(value, "close")) out.close = true;
    } else if (iequals(name, "Expect")) {
      out.has_expect = true;
      if (iequals(value, "100-continue")) out.expects_continue = true;
    }
  }
  // Both would let the client and the service see different bodies.
  if (out.chunked && length) return refuse(400);
  if (length) {
    out.content_length_too_large = length->too_large;
    // A length that is too large leaves content_length unset, so a reader must look at
    // content_length_too_large before taking that for no body.
    if (!length->too_large) out.content_length = length->value;
  }
  if (out.http_1_0) {
    bool keep = false;
    for (const auto& [n, v] : out.headers) keep = keep || (iequals(n, "Connection") && lists_token(v, "keep-alive"));
    // HTTP/1.0 closes unless asked to stay open. This only ever sets close, so an explicit "close"
    // outweighs "keep-alive".
    if (!keep) out.close = true;
  }
  return out;
}

// The caller appends new bytes to the same input and calls again. Given
// "3\r\nabc\r\n0\r\n\r\nGET", it stores "abc", returns Done and leaves "GET" for the next request.
ChunkedDecoder::State ChunkedDecoder::feed(std::string& input) {
  std::size_t used = 0;
  const auto finish = [&](State state) {
    // Erasing waits until the way out because rest and the views cut from it point into input.
    input.erase(0, used);
    // Any result but NeedMore is final: later calls return it again and leave input untouched.
    if (state != State::NeedMore) state_ = state;
    return state;
  };
  if (state_ != State::NeedMore) return state_;
  for (;;) {
    const std::string_view rest = std::string_view(input).substr(used);
    switch (step_) {
      case Step::Size: {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          return finish(rest.size() > kMaxChunkLineBytes ? State::Failed : State::NeedMore);
        }
        if (lf > kMaxChunkLineBytes || lf == 0 || rest[lf - 1] != '\r') return finish(State::Failed);
        const std::string_view line = rest.substr(0, lf - 1);
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < line.size(); ++i) {
          const char c = line[i];
          int digit = -1;
          if (c >= '0' && c <= '9') digit = c - '0';
          if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
          if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
          if (digit < 0) break;
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          size = size * 16 + static_cast<std::uint64_t>(digit);
          // Stops long before the number could overflow.
          if (size > limit_) return finish(State::TooLarge);
        }
        if (i == 0) return finish(State::Failed);
        // Chunk extensions are let through unread; nothing else may follow
        // the size.
        std::string_view after = trim_blanks(line.substr(i));
        // "5 ;x=1" passes, while "5 x" fails.
        if (!after.empty() && after.front() != ';') return finish(State::Failed);
        for (char c : after) {
          if (c != '\t' && is_control(static_cast<unsigned char>(c))) return finish(State::Failed);
        }
        used += lf + 1;
        if (size == 0) {
          step_ = Step::Trailer;
          break;
        }
        // Subtracting avoids a sum that could wrap, and relies on the body never exceeding the
        // limit, which this test ensures. With a limit of 10 and 7 bytes held, a chunk of 3 fits
        // and one of 4 does not.
        if (size > limit_ - body_.size()) return finish(State::TooLarge);
        left_ = size;
        step_ = Step::Data;
        break;
      }
      case Step::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        body_.append(rest.substr(0, take));
        used += take;
        left_ -= take;
        // Here all of the input has been taken, so a large chunk passes through piece by piece
        // instead of piling up in the buffer.
        if (left_ > 0) return finish(State::NeedMore);
        step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd: {
        if (rest.size() < 2) return finish(State::NeedMore);
        if (rest.substr(0, 2) != "\r\n") return finish(State::Failed);
        used += 2;
        step_ = Step::Size;
        break;
      }
      case Step::Trailer: {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          // The unfinished line stays in input and is measured afresh on each call; trailer_bytes_
          // counts finished lines only, so nothing is counted twice.
          return finish(trailer_bytes_ + rest.size() > kMaxTrailerBytes ? State::Failed : State::NeedMore);
        }
        if (lf == 0 || rest[lf - 1] != '\r') return finish(State::Failed);
        used += lf + 1;
        // A line feed at index 1 means the line was CR LF alone, which ends the body. Trailer
        // lines before it are dropped, not added to the headers.
        if (lf == 1) return finish(State::Done);
        trailer_bytes_ += lf + 1;
        if (trailer_bytes_ > kMaxTrailerBytes) return finish(State::Failed);
        break;
      }
    }
  }
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    // An unlisted status gets the text of 500, so the reason is never empty.
    default: return "Internal Server Error";
  }
}

}  // namespace korva
