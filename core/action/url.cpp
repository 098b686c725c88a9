#include "core/action/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/foundation/ascii_text.hpp"
#include "core/action/domain.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

// ---- Percent-encoding ---------------------------------------------------

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- IPv4 -------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal (leading 0) or hex (0x).
// Values above 2^32 count as failure: no valid address holds one.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull + 1) value = 0xFFFFFFFFull + 1;  // stays too big, never wraps
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        std::optional<unsigned> part;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            *part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- Host ---------------------------------------------------------------------

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Whether the host text is a plain domain name that every step below
// leaves as it is: lower-case ASCII letters, digits, dots and hyphens only
// (nothing to decode, fold or refuse), no "xn--" label (which IDNA would
// check), and a last label that starts with a letter, so that it is no
// number and the name is no IPv4 address. A name ending in a dot is left
// to the full reading.
bool is_plain_domain(std::string_view input) {
  if (input.empty() || input.back() == '.') return false;
  std::size_t label = 0;  // where the current label starts
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '.') {
      label = i + 1;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return false;
    if (i == label + 3 && c == '-' && input[label] == 'x' && input[label + 1] == 'n' && input[label + 2] == '-') {
      return false;
    }
  }
  return input[label] >= 'a' && input[label] <= 'z';
}

std::optional<std::string> parse_host(std::string_view input) {
  if (is_plain_domain(input)) return std::string(input);
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  // Percent-escapes in a host name stand for the characters themselves;
  // broken UTF-8 among them becomes U+FFFD, which IDNA then refuses.
  const std::string decoded = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Path -----------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

namespace {

// The URL rules' reading of `text`; with `host_only` it stops once the host
// and port are read, since nothing after them can refuse the address.
std::optional<WebUrl> read_web_url(std::string_view text, bool host_only) {
  // Leading and trailing controls and blanks are ignored, and tabs and line
  // breaks anywhere inside are dropped, as browsers do with pasted text.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string dropped;
  std::string_view input = text;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; })) {
    dropped.reserve(text.size());
    for (char c : text) {
      if (c != '\t' && c != '\n' && c != '\r') dropped.push_back(c);
    }
    input = dropped;
  }

  WebUrl url;
  std::size_t p = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    url.scheme.push_back(ascii_lower(input[p]));
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  ++p;
  while (p < input.size() && is_slash(input[p])) ++p;

  // Authority: up to the first slash, '?' or '#'.
  std::size_t end = p;
  while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = input.substr(p, end - p);
  p = end;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    const std::size_t colon = credentials.find(':');
    append_encoded(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
  }

  // Host and port: the port follows the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
  }
  if (host_only) return url;

  // Path: segments split at either slash; "." is dropped and ".." removes
  // the segment before it, never going above the root.
  std::vector<std::string> segments;
  if (p < input.size() && is_slash(input[p])) ++p;
  std::string buffer;
  while (true) {
    const bool at_end = p >= input.size() || input[p] == '?' || input[p] == '#';
    if (at_end || is_slash(input[p])) {
      const bool slash_follows = !at_end;
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash_follows) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash_follows) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
    } else {
      append_encoded(buffer, std::string_view(&input[p], 1), EncodeSet::Path);
    }
    ++p;
  }
  for (const std::string& segment : segments) {
    url.path.push_back('/');
    url.path += segment;
  }
  if (url.path.empty()) url.path = "/";

  if (p < input.size() && input[p] == '?') {
    const std::size_t hash = input.find('#', p + 1);
    const std::size_t stop = hash == std::string::npos ? input.size() : hash;
    url.query.emplace();
    append_encoded(*url.query, input.substr(p + 1, stop - p - 1), EncodeSet::SpecialQuery);
    p = stop;
  }
  if (p < input.size() && input[p] == '#') {
    url.fragment.emplace();
    append_encoded(*url.fragment, input.substr(p + 1), EncodeSet::Fragment);
  }
  return url;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) { return read_web_url(text, false); }

std::optional<std::string> web_url_host(std::string_view text) {
  std::optional<WebUrl> url = read_web_url(text, true);
  if (!url) return std::nullopt;
  return std::move(url->host);
}

std::string serialise_web_url(const WebUrl& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out.push_back('@');
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path.empty() ? "/" : url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string url_percent_decode(std::string_view text) { return percent_decode(text); }

std::string url_carried_text(std::string_view address) {
  std::string out;
  const auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out.push_back('\n');
    out += percent_decode(part);
  };
  const auto add_query = [&add](std::string_view query) {
    add(query);
    if (query.find('+') == std::string_view::npos) return;
    std::string spaced(query);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    add(spaced);
  };
  const std::optional<WebUrl> url = parse_web_url(address);
  if (!url) {
    add_query(address);
    return out;
  }
  add(url->username);
  add(url->password);
  add(url->path);
  if (url->query) add_query(*url->query);
  return out;
}

}  // namespace korva
