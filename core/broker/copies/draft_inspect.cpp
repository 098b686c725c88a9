#include "core/broker/copies/draft_inspect.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/foundation/ascii_text.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/base64_standard.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/foundation/utf8.hpp"

namespace korva {
namespace {

// A tag that loads what one of its attributes names, a background
// attribute, or a style's url(; then the value in double quotes (group 1),
// in single quotes (group 2) or unquoted (group 3).
constexpr std::string_view kRemoteResourcePattern =
    R"re((?is)(?:<(?:img|image|video|audio|source|input|link|embed)\b[^>]*?\b(?:src|href|poster)\s*=\s*|\bbackground\s*=\s*|\burl\(\s*)(?:"([^"]*)"|'([^']*)'|([^\s>")']+)))re";

// The work bound of one search. Bodies reach 8 MiB and the tag branch has a
// lazy run, so a hostile body could make one search crawl; past this bound
// the search reports an error and the scan of that part ends with the hosts
// found so far.
constexpr std::uint32_t kRemoteResourceMatchLimit = 10'000'000;

const Regex& remote_resource_pattern() {
  static const Regex pattern(kRemoteResourcePattern, RegexOptions{kRemoteResourceMatchLimit});
  return pattern;
}

std::string_view text_of(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < n; ++count) {
    const std::size_t width = utf8_front(text.substr(end)).first;
    end += width == 0 ? 1 : width;
  }
  return std::string(text.substr(0, end));
}

// The first value of the header, or none.
std::optional<std::string_view> first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Keeps only the first hosts in byte order: a larger one can never make the
// cut once enough smaller ones are known.
void add_host(std::set<std::string>& hosts, std::string host) {
  hosts.insert(std::move(host));
  if (hosts.size() > kDraftImageHosts) hosts.erase(std::prev(hosts.end()));
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The host a resource value would be loaded from, or none. Addresses
// without a scheme ("//host/...") load over the page's scheme, https for
// mail. Schemes are compared without case, as the renderer does.
std::optional<std::string> remote_host(std::string_view value) {
  value = trim_white_space(value);
  std::string address = value.starts_with("//") ? "https:" + std::string(value) : std::string(value);
  if (!starts_with_no_case(address, "http://") && !starts_with_no_case(address, "https://")) return std::nullopt;
  return url_host(address);
}

void scan_remote_resources(std::string_view text, std::set<std::string>& hosts) {
  const Regex& pattern = remote_resource_pattern();
  std::size_t start = 0;
  while (start < text.size()) {
    auto found = pattern.find(text, start);
    // No further match, or the work bound was reached: the hosts found so
    // far stay.
    if (!found || !found->has_value()) return;
    const RegexMatch& match = **found;
    for (std::size_t group = 1; group <= 3; ++group) {
      if (!match.has(group)) continue;
      if (std::optional<std::string> host = remote_host(match.group(text, group))) add_host(hosts, std::move(*host));
      break;
    }
    // Every match takes at least the characters of its opening word.
    start = match.end() > start ? match.end() : start + 1;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      if (!is_ascii_space(text.front())) out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const std::size_t space = white_space_at_front(text);
    if (space > 0) {
      text.remove_prefix(space);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted_printable_decode(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '=') {
      out += c;
      continue;
    }
    const std::string_view rest = body.substr(i + 1);
    if (rest.starts_with('\n')) {
      i += 1;
    } else if (rest.starts_with("\r\n")) {
      i += 2;
    } else if (rest.size() >= 2 && hex_value(rest[0]) >= 0 && hex_value(rest[1]) >= 0) {
      out += static_cast<char>(hex_value(rest[0]) * 16 + hex_value(rest[1]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(out);
}

// Scans a leaf decoded by its transfer encoding. A base64 part that is not
// strictly canonical is scanned as it stands, and also as a lenient decoder
// (missing padding, either alphabet, leftover bits) reads it, since a mail
// program may show it so.
void scan_leaf(std::string_view encoding, std::string_view body, std::set<std::string>& hosts) {
  if (encoding == "base64") {
    const std::string compact = without_white_space(body);
    if (const std::optional<Bytes> strict = base64_standard_decode(compact)) {
      scan_remote_resources(utf8_lossy(text_of(*strict)), hosts);
      return;
    }
    scan_remote_resources(body, hosts);
    if (const std::optional<Bytes> lenient = base64_decode_any(compact); lenient && !lenient->empty()) {
      scan_remote_resources(utf8_lossy(text_of(*lenient)), hosts);
    }
  } else if (encoding == "quoted-printable") {
    scan_remote_resources(quoted_printable_decode(body), hosts);
  } else {
    scan_remote_resources(body, hosts);
  }
}

// The boundary parameter of a content type as written: the first piece
// after a ";" that starts with "boundary=" (the name in any case, as MIME
// names its parameters), without double quotes at either end.
std::optional<std::string_view> boundary_of(std::string_view content_type) {
  while (true) {
    const std::size_t semicolon = content_type.find(';');
    const std::string_view piece = trim_white_space(content_type.substr(0, semicolon));
    if (starts_with_no_case(piece, "boundary=")) {
      std::string_view boundary = piece.substr(9);
      while (boundary.starts_with('"')) boundary.remove_prefix(1);
      while (boundary.ends_with('"')) boundary.remove_suffix(1);
      return boundary;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    content_type.remove_prefix(semicolon + 1);
  }
}

void walk_multipart(std::string_view body, std::string_view boundary, std::set<std::string>& hosts, int depth) {
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t from = 0;
  while (from <= body.size()) {
    const std::size_t next = body.find(delimiter, from);
    std::string_view piece = body.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    while (piece.starts_with('\r') || piece.starts_with('\n')) piece.remove_prefix(1);
    // The closing delimiter's "--" starts the text after it.
    if (!piece.starts_with("--") && !trim_white_space(piece).empty()) {
      const auto [head, part_body] = split_head_body(piece);
      walk_mime_part(head, part_body, hosts, depth + 1);
    }
    if (next == std::string_view::npos) break;
    from = next + delimiter.size();
  }
}

}  // namespace

std::pair<std::string_view, std::string_view> split_head_body(std::string_view text) {
  if (const std::size_t at = text.find("\r\n\r\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 4)};
  }
  if (const std::size_t at = text.find("\n\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 2)};
  }
  return {text, std::string_view()};
}

std::vector<std::pair<std::string, std::string>> parse_mime_headers(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> headers;
  // A continuation joins the last header started, also across lines that
  // were skipped.
  bool started = false;
  while (true) {
    const std::size_t newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (started) {
        std::string& value = headers.back().second;
        value += ' ';
        value += trim_white_space(line);
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(ascii_lower(trim_white_space(line.substr(0, colon))),
                           std::string(trim_white_space(line.substr(colon + 1))));
      started = true;
    }
    if (newline == std::string_view::npos) break;
    head.remove_prefix(newline + 1);
  }
  return headers;
}

std::vector<std::string> parse_address_list(std::string_view value) {
  std::vector<std::string> addresses;
  auto take = [&addresses](std::string_view item) {
    item = trim_white_space(item);
    // The address is between the first angle brackets that stand outside
    // quotes. Brackets inside a quoted display name are part of the name,
    // and an item with a second bracketed part cannot be read as one
    // address, so it is kept whole: every recipient must stay visible.
    std::size_t open = std::string_view::npos;
    std::size_t close = std::string_view::npos;
    bool second = false;
    bool quoted = false;
    for (std::size_t i = 0; i < item.size(); ++i) {
      const char c = item[i];
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '<') {
        if (close != std::string_view::npos) {
          second = true;
        } else if (open == std::string_view::npos) {
          open = i;
        }
      } else if (!quoted && c == '>' && open != std::string_view::npos && close == std::string_view::npos) {
        close = i;
      }
    }
    std::string_view address = item;
    if (close != std::string_view::npos && !second) address = trim_white_space(item.substr(open + 1, close - open - 1));
    if (address.find('@') != std::string_view::npos) addresses.emplace_back(address);
  };

  bool quoted = false;
  bool bracketed = false;
  std::size_t item_start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      // A quoted pair: the next character belongs to the quoted text.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      bracketed = true;
    } else if (!quoted && c == '>') {
      bracketed = false;
    } else if (!quoted && !bracketed && (c == ',' || c == ';')) {
      take(value.substr(item_start, i - item_start));
      item_start = i + 1;
    }
  }
  take(value.substr(std::min(item_start, value.size())));
  return addresses;
}

void walk_mime_part(std::string_view head, std::string_view body, std::set<std::string>& hosts, int depth) {
  const auto headers = parse_mime_headers(head);
  const std::optional<std::string_view> written_type = first_header(headers, "content-type");
  const std::string content_type = ascii_lower(written_type.value_or(""));
  if (depth <= kDraftDeepestMultipart && content_type.starts_with("multipart/")) {
    if (const std::optional<std::string_view> boundary = boundary_of(*written_type); boundary) {
      walk_multipart(body, *boundary, hosts, depth);
      return;
    }
  }
  if (!content_type.empty() && !content_type.starts_with("text/")) return;
  const std::string encoding = ascii_lower(first_header(headers, "content-transfer-encoding").value_or(""));
  scan_leaf(encoding, body, hosts);
}

DraftMeta inspect_draft(std::string_view raw) {
  DraftMeta meta;
  const auto [head, body] = split_head_body(raw);
  for (const auto& [name, value] : parse_mime_headers(head)) {
    if (name == "to" || name == "cc" || name == "bcc") {
      std::vector<std::string>& list = name == "to" ? meta.to : name == "cc" ? meta.cc : meta.bcc;
      for (std::string& address : parse_address_list(value)) list.push_back(std::move(address));
    } else if (name == "subject") {
      meta.subject = first_chars(value, kDraftSubjectChars);
    }
  }
  std::set<std::string> hosts;
  walk_mime_part(head, body, hosts, 0);
  meta.images.assign(hosts.begin(), hosts.end());
  return meta;
}

}  // namespace korva
