#include "core/broker/call/broker_path.hpp"

#include "core/foundation/json.hpp"

namespace korva {
namespace {

// Whether valid UTF-8 text holds a control character: C0 (below U+0020),
// DEL, or C1 (U+0080 to U+009F, written C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_byte(unsigned char byte) {
  static constexpr std::string_view kKept = "-._~:@,;=+$!*'()";
  const bool letter_or_digit =
      (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
  if (letter_or_digit || kKept.find(static_cast<char>(byte)) != std::string_view::npos) {
    return std::string(1, static_cast<char>(byte));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{'%', kHex[byte >> 4], kHex[byte & 0x0F]};
}

std::optional<BrokerPath> normalize_broker_path(std::string_view path) {
  const std::size_t question = path.find('?');
  const std::string_view part = path.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(path.substr(question + 1));

  // A path that is not text cannot be read at all, so it is refused before
  // its characters are judged.
  if (!is_valid_utf8(path) || has_control_character(path)) return std::nullopt;
  if (part.find('\\') != std::string_view::npos || path.find('#') != std::string_view::npos) return std::nullopt;

  std::string decoded;
  decoded.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      decoded += part[i];
      continue;
    }
    if (i + 2 >= part.size()) return std::nullopt;
    const int high = hex_value(part[i + 1]);
    const int low = hex_value(part[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!is_valid_utf8(decoded)) return std::nullopt;
  // What is left after one decoding must need no second one, and must not
  // hide a separator or a control character the first check could not see.
  // A decoded "?" or "#" is refused as well: every reader of the decoded
  // form ends the path at its first "?", so a segment holding one would be
  // read as a shorter path than the one the service receives.
  if (decoded.find_first_of("%\\?#") != std::string::npos || has_control_character(decoded)) {
    return std::nullopt;
  }

  std::vector<std::string_view> kept;
  std::string_view rest = decoded;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  BrokerPath out;
  for (const std::string_view segment : kept) {
    out.decoded += '/';
    out.decoded += segment;
    out.encoded += '/';
    for (const char c : segment) out.encoded += percent_encode_byte(static_cast<unsigned char>(c));
  }
  if (kept.empty()) {
    out.decoded = "/";
    out.encoded = "/";
  } else if (decoded.ends_with('/')) {
    // The final "/" is part of the address for some services (every call
    // of Bitstamp's API ends in one, and the path without it is refused),
    // so one is kept; it adds no segment, so no reader sees another call.
    out.decoded += '/';
    out.encoded += '/';
  }
  if (query) {
    out.decoded += '?';
    out.decoded += *query;
    out.encoded += '?';
    out.encoded += *query;
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::string_view part = path.substr(0, path.find('?'));
  while (part.starts_with('/')) part.remove_prefix(1);
  while (part.ends_with('/')) part.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    const std::size_t slash = part.find('/');
    out.emplace_back(part.substr(0, slash));
    if (slash == std::string_view::npos) break;
    part.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace korva
