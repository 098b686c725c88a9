#include "core/net/http_reply.hpp"

#include <charconv>

#include "core/foundation/shared_helpers.hpp"
#include "core/net/chunked_body.hpp"

namespace korva {
namespace {

constexpr std::string_view kChunkedLine = "transfer-encoding: chunked";

std::size_t ascii_space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ? 1 : 0;
}

// The second piece of the text split at runs of white space (as `space`
// measures it at the front of a text), empty pieces skipped.
template <typename Space>
std::optional<std::string_view> second_word(std::string_view text, Space space) {
  for (int word = 0; word < 2; ++word) {
    while (const std::size_t n = space(text)) text.remove_prefix(n);
    if (text.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < text.size() && space(text.substr(end)) == 0) ++end;
    if (word == 1) return text.substr(0, end);
    text.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> decimal_of(std::optional<std::string_view> word) {
  return word ? read_decimal_u16(*word) : std::nullopt;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower_ascii(text[i]) != lower[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<std::uint16_t> read_status(std::string_view reply, StatusRule rule) {
  switch (rule) {
    case StatusRule::ascii_words:
      return decimal_of(second_word(reply, ascii_space_at_front));
    case StatusRule::unicode_words:
      return decimal_of(second_word(reply, white_space_at_front));
    case StatusRule::first_line_digits: {
      const std::string_view line = reply.substr(0, reply.find("\r\n"));
      const std::optional<std::string_view> word = second_word(line, ascii_space_at_front);
      if (!word || word->size() > 5 || word->starts_with('+')) return std::nullopt;
      return read_decimal_u16(*word);
    }
    case StatusRule::first_line_fields: {
      std::string_view line = reply.substr(0, reply.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t first_space = line.find(' ');
      if (first_space == std::string_view::npos) return std::nullopt;
      std::string_view second = line.substr(first_space + 1);
      return read_decimal_u16(second.substr(0, second.find(' ')));
    }
    case StatusRule::exact: {
      if (!reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 ")) return std::nullopt;
      if (reply.size() < 12) return std::nullopt;
      std::uint16_t status = 0;
      for (const char c : reply.substr(9, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
      }
      if (status < 100) return std::nullopt;
      return status;
    }
  }
  return std::nullopt;
}

ReplyParts split_reply(std::string_view reply) {
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) return ReplyParts{reply, {}, false};
  return ReplyParts{reply.substr(0, blank), reply.substr(blank + 4), true};
}

bool head_says_chunked(std::string_view head) {
  if (head.size() < kChunkedLine.size()) return false;
  for (std::size_t at = 0; at + kChunkedLine.size() <= head.size(); ++at) {
    if (equals_lower(head.substr(at, kChunkedLine.size()), kChunkedLine)) return true;
  }
  return false;
}

std::string reply_body(std::string_view head, std::string_view body) {
  return head_says_chunked(head) ? dechunk_body(body) : std::string(body);
}

std::optional<StatedHead> read_stated_head(std::string_view head, std::size_t max_body) {
  const std::optional<std::uint16_t> status = read_status(head, StatusRule::exact);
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
      if (equals_lower(name, "content-length")) {
        std::size_t n = 0;
        const auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Two different lengths leave the body's end uncertain.
        if (e != std::errc() || q != value.data() + value.size() || (length && *length != n)) return std::nullopt;
        length = n;
      } else if (equals_lower(name, "transfer-encoding")) {
        return std::nullopt;
      }
    }
    pos = end;
  }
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
  return received.size() - body_start_ >= head_->length ? ReplyProgress::whole : ReplyProgress::more;
}

}  // namespace korva
